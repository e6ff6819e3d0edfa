// Edits of a JSON document made in its text: a member or an element is
// added, replaced or removed where it stands, and every other byte of the
// file stays as it was (spacing, line ends, member order, and numbers in the
// spelling the file gives them, also those beyond what a double holds).
//
// `JsonText` navigates a text by byte offsets. It takes only text that
// `core::util::parse_strict` reads (so no repeated keys), and each edit
// function checks its own result: the edited text must read as the value the
// edit means, otherwise the edit is refused (nothing), never written.
//
// New text follows the document's own layout: the indentation of the
// members or elements beside it (two spaces per level in a document that
// shows none), its line ends ("\r\n" when its first line ends so), one line
// per member where the members beside it stand on lines of their own, the
// compact form inside a value written on one line.
//
// Pure functions and values; a `JsonText` views its text, which must
// outlive it.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "util/json.h"

namespace velko::cli::assistants {

using Json = core::util::Json;

// Where one value stands: [begin, end) of its text.
struct JsonSpan {
  size_t begin = 0;
  size_t end = 0;
};

// One replacement of the text's bytes [begin, end) by `text`.
struct JsonEdit {
  size_t begin = 0;
  size_t end = 0;
  std::string text;
};

class JsonText {
 public:
  // Nothing when `text` is not one JSON value that parse_strict reads.
  static std::optional<JsonText> open(std::string_view text);

  std::string_view text() const { return text_; }
  JsonSpan root() const { return root_; }
  bool is_object(JsonSpan v) const { return text_[v.begin] == '{'; }
  bool is_array(JsonSpan v) const { return text_[v.begin] == '['; }

  struct Member {
    std::string key;  // decoded
    size_t key_begin = 0;
    JsonSpan value;
  };
  // The members of an object, in order (empty for anything else).
  std::vector<Member> members(JsonSpan object) const;
  // The elements of an array, in order (empty for anything else).
  std::vector<JsonSpan> elements(JsonSpan array) const;
  // The value of the member `key` of an object.
  std::optional<JsonSpan> member(JsonSpan object, std::string_view key) const;

  // The edit that makes `value` the value at `at`.
  JsonEdit replace(JsonSpan at, const Json& value) const;
  // The edit that sets the member `key` of `object` to `value`: in place
  // when it exists, else as the object's last member.
  JsonEdit set_member(JsonSpan object, std::string_view key, const Json& value) const;
  // The edit that removes the member `key` with its comma; nothing when
  // there is none. The others keep their order and their bytes.
  std::optional<JsonEdit> remove_member(JsonSpan object, std::string_view key) const;
  // The edit that adds `value` as the array's last element.
  JsonEdit append(JsonSpan array, const Json& value) const;
  // The edit that removes element `index` with its comma.
  std::optional<JsonEdit> remove_element(JsonSpan array, size_t index) const;

 private:
  JsonText(std::string_view text, JsonSpan root) : text_(text), root_(root) {}
  size_t skip_value(size_t pos) const;
  size_t skip_space(size_t pos) const;
  // True when the value at `pos` begins its line (after its key, if any).
  bool owns_line(size_t pos) const;
  std::string render(const Json& value, const std::string& indent, bool pretty) const;
  std::string line_indent(size_t pos) const;
  std::string_view line_end() const;
  std::string indent_unit() const;
  bool multi_line() const;

  std::string_view text_;
  JsonSpan root_;
};

// Applies edits that do not overlap (in any order) to `text`.
std::string apply_json_edits(std::string_view text, std::vector<JsonEdit> edits);

// The text, which must hold a JSON object, with the member at `path` (keys
// from the root) set to `value`; objects on the way are added when missing
// and replaced when they hold anything else. Nothing when the text cannot
// be edited so.
std::optional<std::string> json_text_set(std::string_view text, const std::vector<std::string>& path,
                                         const Json& value);
// The text without the member at `path`; nothing when there is none or the
// text cannot be edited so. The object it leaves empty becomes "{}".
std::optional<std::string> json_text_remove(std::string_view text, const std::vector<std::string>& path);
// The text without each member of `paths` that is there (members of
// different objects); nothing when none is or the text cannot be edited so.
std::optional<std::string> json_text_remove_each(std::string_view text,
                                                 const std::vector<std::vector<std::string>>& paths);

// True when `edited` reads as `expected` (the check each edit makes).
bool json_text_reads_as(std::string_view edited, const Json& expected);

}  // namespace velko::cli::assistants
