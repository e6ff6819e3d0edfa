#include "ipc/permissions.h"

#include <sys/stat.h>

namespace velko::core::ipc {

namespace {

// The root text of a root-only command.
std::string_view root_refusal(const Request& r) {
  return std::visit(
      [](const auto& x) -> std::string_view {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, req::QuarantineRestore> || std::is_same_v<T, req::QuarantineDelete>)
          return kQuarantineRefusal;
        else if constexpr (std::is_same_v<T, req::Update>)
          return kUpdateRefusal;
        else if constexpr (std::is_same_v<T, req::Unenroll>)
          return kUnenrollRefusal;
        else if constexpr (std::is_same_v<T, req::Unisolate>)
          return kUnisolateRefusal;
        else
          return kCisApplyRefusal;
      },
      r);
}

}  // namespace

PermissionClass permission_class(const Request& r) {
  return std::visit(
      [](const auto& x) {
        using T = std::decay_t<decltype(x)>;
        if constexpr (std::is_same_v<T, req::QuarantineRestore> || std::is_same_v<T, req::QuarantineDelete> ||
                      std::is_same_v<T, req::Update> || std::is_same_v<T, req::Unenroll> ||
                      std::is_same_v<T, req::Unisolate> || std::is_same_v<T, req::CisApply>) {
          return PermissionClass::RootOnly;
        } else if constexpr (std::is_same_v<T, req::Alerts> || std::is_same_v<T, req::Scan> ||
                             std::is_same_v<T, req::ScanStart> || std::is_same_v<T, req::QuarantineList> ||
                             std::is_same_v<T, req::AiInventory> || std::is_same_v<T, req::AiActivity> ||
                             std::is_same_v<T, req::Enroll> || std::is_same_v<T, req::AppEvent> ||
                             std::is_same_v<T, req::Startup>) {
          // "startup" lists every person's cron entries, so it is not for
          // any peer.
          return PermissionClass::OwnerOrRoot;
        } else {
          return PermissionClass::AnyPeer;
        }
      },
      r);
}

std::optional<uint32_t> home_owner(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<std::string> check_permission(const Request& r, const std::string& home,
                                            std::optional<uint32_t> peer_uid) {
  switch (permission_class(r)) {
    case PermissionClass::AnyPeer:
      return std::nullopt;
    case PermissionClass::OwnerOrRoot: {
      if (peer_uid && *peer_uid == 0) return std::nullopt;
      if (peer_uid) {
        auto owner = home_owner(home);
        if (owner && *owner == *peer_uid) return std::nullopt;
      }
      return std::string(kOwnerOrRootRefusal);
    }
    case PermissionClass::RootOnly:
      if (peer_uid && *peer_uid == 0) return std::nullopt;
      return std::string(root_refusal(r));
  }
  return std::string(kOwnerOrRootRefusal);
}

}  // namespace velko::core::ipc
