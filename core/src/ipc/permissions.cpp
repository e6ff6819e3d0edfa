/*
 * Decides whether a peer may send a given request. The request's alternative picks one `access_of`
 * overload, which yields a class and, for root-only kinds, a refusal text; `check_permission` then
 * weighs that class against the peer's user id. No state is kept: the home's owner is read from
 * the file system at the moment of the check, and only for an owner-or-root kind sent by a known
 * peer other than root. An empty result means permission, and text means refusal.
 */
#include "ipc/permissions.h"

#include <sys/stat.h>

namespace velko::core::ipc {

namespace {

// Who may send each request kind, and for a root-only one the text that
// refuses it to anyone else: one overload per kind, so that a new kind does
// not compile until its access is stated.
struct Access {
  PermissionClass cls;
  // A view, so it must refer to text that outlives the call, as the constants in the header do.
  std::string_view root_refusal;  // for RootOnly
};

constexpr Access any_peer() { return {PermissionClass::AnyPeer, {}}; }
constexpr Access owner_or_root() { return {PermissionClass::OwnerOrRoot, {}}; }
constexpr Access root_only(std::string_view refusal) { return {PermissionClass::RootOnly, refusal}; }

constexpr Access access_of(const req::Ping&) { return any_peer(); }
constexpr Access access_of(const req::Status&) { return any_peer(); }
constexpr Access access_of(const req::Alerts&) { return owner_or_root(); }
constexpr Access access_of(const req::Scan&) { return owner_or_root(); }
constexpr Access access_of(const req::ScanStart&) { return owner_or_root(); }
constexpr Access access_of(const req::ScanProgress&) { return any_peer(); }
constexpr Access access_of(const req::FirstLook&) { return any_peer(); }
constexpr Access access_of(const req::QuarantineList&) { return owner_or_root(); }
constexpr Access access_of(const req::QuarantineRestore&) { return root_only(kQuarantineRefusal); }
constexpr Access access_of(const req::QuarantineDelete&) { return root_only(kQuarantineRefusal); }
constexpr Access access_of(const req::Update&) { return root_only(kUpdateRefusal); }
constexpr Access access_of(const req::Unenroll&) { return root_only(kUnenrollRefusal); }
constexpr Access access_of(const req::Unisolate&) { return root_only(kUnisolateRefusal); }
constexpr Access access_of(const req::CisStatus&) { return any_peer(); }
constexpr Access access_of(const req::CisAudit&) { return any_peer(); }
constexpr Access access_of(const req::CisApply&) { return root_only(kCisApplyRefusal); }
constexpr Access access_of(const req::AiInventory&) { return owner_or_root(); }
constexpr Access access_of(const req::Software&) { return any_peer(); }
constexpr Access access_of(const req::Vulnerabilities&) { return any_peer(); }
constexpr Access access_of(const req::Extensions&) { return any_peer(); }
// "startup" lists every person's cron entries, so it is not for any peer.
constexpr Access access_of(const req::Startup&) { return owner_or_root(); }
constexpr Access access_of(const req::AgentAction&) { return any_peer(); }
constexpr Access access_of(const req::AiActivity&) { return owner_or_root(); }
constexpr Access access_of(const req::Enroll&) { return owner_or_root(); }
constexpr Access access_of(const req::AppEvent&) { return owner_or_root(); }

// The generic lambda is instantiated for each alternative of `Request`, which is why a kind
// without an overload stops the build instead of falling to a default at run time.
Access access(const Request& r) {
  return std::visit([](const auto& x) { return access_of(x); }, r);
}

}  // namespace

PermissionClass permission_class(const Request& r) { return access(r).cls; }

std::optional<uint32_t> home_owner(const std::string& path) {
  struct stat st {};
  // A home that is missing or unreadable has no owner, and `check_permission` then lets only root
  // through.
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return static_cast<uint32_t>(st.st_uid);
}

std::optional<std::string> check_permission(const Request& r, const std::string& home,
                                            std::optional<uint32_t> peer_uid) {
  switch (permission_class(r)) {
    case PermissionClass::AnyPeer:
      return std::nullopt;
    case PermissionClass::OwnerOrRoot: {
      // Root passes before the home is looked at, so a missing home does not lock root out.
      if (peer_uid && *peer_uid == 0) return std::nullopt;
      if (peer_uid) {
        auto owner = home_owner(home);
        // With the home owned by 501, peer 501 passes and peer 502 gets the refusal.
        if (owner && *owner == *peer_uid) return std::nullopt;
      }
      return std::string(kOwnerOrRootRefusal);
    }
    case PermissionClass::RootOnly:
      if (peer_uid && *peer_uid == 0) return std::nullopt;
      // The lookup runs a second time to fetch the text; it depends on the request's kind alone,
      // so both calls agree.
      return std::string(access(r).root_refusal);
  }
  // Reached only by a value outside the three enumerators; refusing keeps that case closed.
  return std::string(kOwnerOrRootRefusal);
}

}  // namespace velko::core::ipc
