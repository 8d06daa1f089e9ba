#pragma once
#include <string>
#include <vector>

namespace orvane::app {

// The events whose payload is a whole state: while one waits for a page that is not ready yet, a newer one of the
// same name and target takes its place. Every other event reaches the page, each one.
std::vector<std::string> replacing_page_events();

}  // namespace orvane::app
