/*
 * Renders a JSON value with two-space indentation, but only as much as an excerpt needs.
 * PrettyWriter recurses through objects and arrays until its byte limit is reached, and
 * pretty_excerpt passes the result to the text excerpt function.
 */
#include "core/json/pretty_excerpt.hpp"

#include <nlohmann/json.hpp>

#include "core/json/text_writer.hpp"

namespace orvane::core::json {
namespace {

using nlohmann::json;

class PrettyWriter {
 public:
  // Four bytes per character are enough for any `count` characters of the text.
  explicit PrettyWriter(std::size_t count) : limit_(count * 4 + 4) {}

  void write(const json& value, std::size_t depth) {
    if (full()) return;
    if (value.is_object()) {
      container(value.get_ref<const json::object_t&>(), depth, '{', '}', [&](const auto& member) {
        append_string(out_, member.first);
        out_ += ": ";
        write(member.second, depth + 1);
      });
    } else if (value.is_array()) {
      container(value.get_ref<const json::array_t&>(), depth, '[', ']',
                [&](const json& element) { write(element, depth + 1); });
    } else {
      // The replace handler keeps dump() from throwing on ill-formed UTF-8.
      out_ += value.dump(-1, ' ', false, json::error_handler_t::replace);
    }
  }

  std::string take() { return std::move(out_); }

 private:
  // Tested between values, so one long string is still appended whole and can overshoot the limit.
  bool full() const { return out_.size() >= limit_; }
  void line(std::size_t depth) {
    out_ += '\n';
    out_.append(2 * depth, ' ');
  }
  template <class Items, class WriteItem>
  void container(const Items& items, std::size_t depth, char open, char close, WriteItem&& write_item) {
    out_ += open;
    if (items.empty()) {
      out_ += close;
      return;
    }
    bool first = true;
    for (const auto& item : items) {
      // Leaves the container unclosed; its tail would lie past the limit anyway.
      if (full()) return;
      if (!first) out_ += ',';
      first = false;
      line(depth + 1);
      write_item(item);
    }
    line(depth);
    out_ += close;
  }

  std::size_t limit_;
  std::string out_;
};

}  // namespace

// A count of 10 gives a limit of 44 bytes, at least 11 characters, so a longer text still exceeds
// the count after the early stop.
std::string pretty_excerpt(const json& value, std::size_t count) {
  PrettyWriter writer(count);
  writer.write(value, 0);
  return runtime::text::excerpt(writer.take(), count);
}

}  // namespace orvane::core::json
