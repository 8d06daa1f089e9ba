#pragma once
// Texts from outside (a broker's message, a symbol, an error) that would end a JSON string early, break the
// script an event is put into, or run as code there if a writer let them through unescaped. Those that try to
// run something call __ran.push(…), so a test page that defines window.__ran sees whether anything ran.
// Invalid UTF-8 among them arrives repaired (U+FFFD), everything else exactly as it is.
#include <string_view>

namespace orvane::testkit {

struct HostileText {
  std::string_view name;
  std::string_view text;
};

using namespace std::string_view_literals;

inline constexpr HostileText kHostileTexts[] = {
    {"script end tag", "</script><script>__ran.push('script')</script>"sv},
    {"html comments", "<!-- x --> __ran.push('html')"sv},
    {"block comment end", "*/ __ran.push('block') /*"sv},
    {"line separator", "a\xE2\x80\xA8__ran.push('ls')"sv},
    {"paragraph separator", "\xE2\x80\xA9__ran.push('ps')"sv},
    {"closes the call", "\"); __ran.push('call'); (\""sv},
    {"closes the array", "\"]); __ran.push('array'); ([\""sv},
    {"closes the object", "\"}]); __ran.push('object'); ([{\""sv},
    {"quotes and a template", "'`${__ran.push('template')}`'"sv},
    {"backslashes", "\\ \\\\ \\\" \\u0041 \\n end\\"sv},
    {"NUL and control characters", "\0a\x01\x1f\x7f\b\f\n\r\t\v"sv},
    {"a new line before code", "\n__ran.push('newline')//"sv},
    {"high surrogate as UTF-8", "\xED\xA0\x80"sv},
    {"low surrogate as UTF-8", "x\xED\xB0\x80y"sv},
    {"bytes that start nothing", "\xFF\xFE"sv},
    {"a sequence cut short", "abc\xE2\x80"sv},
    {"overlong slash", "\xC0\xAF"sv},
    {"above U+10FFFF", "\xF4\x90\x80\x80"sv},
    {"astral and byte-order mark", "\xF0\x9F\x93\x88\xEF\xBB\xBF"sv},
    {"empty", ""sv},
};

}  // namespace orvane::testkit
