"""Reads an assistant's configuration file as the assistants do (python's
json and tomllib) at each step of connect -> disconnect, and checks that the
connected file is the original plus the product's entry and that the
disconnected file reads as expected (the original, unless the test says).

Usage: assistant_files_check.py json|toml ORIGINAL CONNECTED DISCONNECTED EXPECTED
Exits with status 0 when every check holds; prints what failed otherwise.
"""
import json
import sys
import tomllib

HOOK = "/usr/local/bin/velko hook"


def text(path):
    data = open(path, "rb").read()
    try:
        return data.decode("utf-8")
    except UnicodeDecodeError:
        # Bytes that are not UTF-8 (in a comment, say) read one by one.
        return data.decode("latin-1")


def load(kind, path):
    t = text(path)
    return json.loads(t) if kind == "json" else tomllib.loads(t)


def without_product(kind, value, original):
    """The connected value with the product's entries taken out."""
    servers_key = "mcpServers" if kind == "json" else "mcp_servers"
    servers = value.get(servers_key)
    if isinstance(servers, dict):
        servers.pop("velko", None)
        if not servers and servers_key not in original:
            del value[servers_key]
    hooks = value.get("hooks")
    if kind == "json" and isinstance(hooks, dict):
        for event in ("PreToolUse", "PostToolUse"):
            entries = hooks.get(event)
            if not isinstance(entries, list):
                continue
            kept = []
            for entry in entries:
                inner = entry.get("hooks") if isinstance(entry, dict) else None
                if isinstance(inner, list) and any(isinstance(h, dict) and h.get("command") == HOOK for h in inner):
                    others = [h for h in inner if not (isinstance(h, dict) and h.get("command") == HOOK)]
                    if not others:
                        continue
                    entry["hooks"] = others
                kept.append(entry)
            if kept or event in original.get("hooks", {}):
                hooks[event] = kept
            else:
                del hooks[event]
        if not hooks and "hooks" not in original:
            del value["hooks"]
    return value


def main():
    kind, original_path, connected_path, disconnected_path, expected_path = sys.argv[1:6]
    original = load(kind, original_path)
    connected = load(kind, connected_path)
    disconnected = load(kind, disconnected_path)
    expected = load(kind, expected_path)
    failures = []
    if disconnected != expected:
        failures.append(f"the disconnected file reads {disconnected!r}, expected {expected!r}")
    plain = without_product(kind, load(kind, original_path), original)
    stripped = without_product(kind, connected, original)
    if stripped != plain:
        failures.append(f"the connected file without the product's entry reads {stripped!r}, not {plain!r}")
    for f in failures:
        print(f)
    return 1 if failures else 0


if __name__ == "__main__":
    sys.exit(main())
