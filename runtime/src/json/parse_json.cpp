#include "runtime/json/parse_json.hpp"

#include <vector>

#include "runtime/text/excerpt.hpp"

namespace orvane::runtime::json {
namespace {

using nlohmann::json;

// Builds the value from nlohmann's SAX events, so that the depth is known before a container is made and a
// repeated key is seen before its object swallows it.
class DomBuilder {
 public:
  explicit DomBuilder(const ParseLimits& limits) : limits_(limits) {}

  bool null() { return add(json(nullptr)); }
  bool boolean(bool v) { return add(json(v)); }
  bool number_integer(json::number_integer_t v) { return add(json(v)); }
  bool number_unsigned(json::number_unsigned_t v) { return add(json(v)); }
  bool number_float(json::number_float_t v, const json::string_t&) { return add(json(v)); }
  bool string(json::string_t& v) { return add(json(std::move(v))); }
  bool binary(json::binary_t& v) { return add(json(json::binary_t(std::move(v)))); }

  bool start_object(std::size_t) { return open(json::object()); }
  bool start_array(std::size_t) { return open(json::array()); }
  bool end_object() { return close(); }
  bool end_array() { return close(); }

  bool key(json::string_t& k) {
    auto& object = stack_.back()->get_ref<json::object_t&>();
    auto found = object.find(k);
    if (found != object.end()) {
      if (limits_.on_repeated_key) {
        if (auto refused = limits_.on_repeated_key(object, k)) return fail(std::move(*refused));
      }
      member_ = &found->second;
      return true;
    }
    member_ = &object.emplace(std::move(k), json()).first->second;
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) {
    std::string_view what = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag; the rest reads as a message.
    if (auto close = what.find("] "); what.rfind("[json.exception.", 0) == 0 && close != what.npos) {
      what.remove_prefix(close + 2);
    }
    // The library quotes the bytes it last read: the whole of a long string token, possibly bytes that are not
    // UTF-8. The message goes into logs and error answers, so it is cut short and made text.
    return fail(text::excerpt(what));
  }

  json take_root() { return std::move(root_); }
  const std::optional<std::string>& error() const { return error_; }

 private:
  json* place(json&& v) {
    if (stack_.empty()) {
      root_ = std::move(v);
      return &root_;
    }
    json* top = stack_.back();
    if (top->is_array()) {
      auto& array = top->get_ref<json::array_t&>();
      array.push_back(std::move(v));
      return &array.back();
    }
    *member_ = std::move(v);
    return member_;
  }
  bool add(json&& v) {
    place(std::move(v));
    return true;
  }
  bool open(json&& container) {
    if (stack_.size() >= limits_.max_depth) return fail(std::string(kTooDeep));
    stack_.push_back(place(std::move(container)));
    return true;
  }
  bool close() {
    stack_.pop_back();
    return true;
  }
  bool fail(std::string message) {
    if (!error_) error_ = std::move(message);
    return false;
  }

  const ParseLimits& limits_;
  json root_;
  std::vector<json*> stack_;
  json* member_ = nullptr;
  std::optional<std::string> error_;
};

}  // namespace

Result<json, std::string> parse_json(std::string_view text, const ParseLimits& limits) {
  DomBuilder builder(limits);
  bool ok = false;
  try {
    ok = json::sax_parse(text.begin(), text.end(), &builder, json::input_format_t::json, /*strict=*/true);
  } catch (const std::exception& ex) {
    return unexpected(text::excerpt(ex.what()));
  }
  if (!ok || builder.error()) return unexpected(builder.error().value_or("invalid JSON"));
  return builder.take_root();
}

}  // namespace orvane::runtime::json
