// Who may run which control-socket command.
//
// Three classes: any admitted peer; the owner of the signed-in person's home
// or root; root only. A peer whose user id is unknown fails the two stricter
// classes. Refusal texts name the problem, an em dash, then the remedy.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "ipc/request.h"

namespace velko::core::ipc {

enum class PermissionClass { AnyPeer, OwnerOrRoot, RootOnly };

inline constexpr std::string_view kOwnerOrRootRefusal =
    "this data belongs to the person signed in at this Mac \u2014 run as that person or with sudo";
inline constexpr std::string_view kQuarantineRefusal = "quarantine changes require root \u2014 run with sudo";
inline constexpr std::string_view kUpdateRefusal = "update requires root \u2014 run: sudo velko update";
inline constexpr std::string_view kUnenrollRefusal = "unenroll requires root \u2014 run: sudo velko unenroll";
inline constexpr std::string_view kUnisolateRefusal = "unisolate requires root \u2014 run: sudo velko unisolate";
inline constexpr std::string_view kCisApplyRefusal =
    "cis apply requires root \u2014 run: sudo velko cis apply <profile>";

PermissionClass permission_class(const Request& r);

// The owning user id of the file at `path` (symbolic links followed);
// nothing when its status cannot be read.
std::optional<uint32_t> home_owner(const std::string& path);

// Nothing when the peer may run the command; otherwise the refusal text.
// `home_owner` is asked afresh for an owner-or-root command from a peer
// other than root.
std::optional<std::string> check_permission(const Request& r, const std::string& home,
                                            std::optional<uint32_t> peer_uid);

}  // namespace velko::core::ipc
