/*
 * Feeds check_seq_gap a run of sequence numbers and checks, after each one, the last number it
 * keeps and the exact text it logs. The fixture catches that text by registering a string-backed
 * logger under the name the expected lines carry. One `last` runs through all the steps, so their
 * order matters.
 */
#include <gtest/gtest.h>
#include <spdlog/sinks/ostream_sink.h>
#include <spdlog/spdlog.h>

#include <cstdint>
#include <limits>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "depthscope/l2_message.hpp"

namespace orvane::depthscope {
namespace {

class SeqGap : public testing::Test {
 protected:
  void SetUp() override {
    // register_logger throws when the name is taken; dropping an absent name does nothing.
    spdlog::drop("depthscope::quic_client");
    auto sink = std::make_shared<spdlog::sinks::ostream_sink_mt>(lines);
    // No time stamp, so whole lines can be compared.
    sink->set_pattern("%l %n %v");
    spdlog::register_logger(std::make_shared<spdlog::logger>("depthscope::quic_client", sink));
  }
  // The sink refers to `lines`, so the logger leaves the registry before the stream is destroyed.
  void TearDown() override { spdlog::drop("depthscope::quic_client"); }

  std::ostringstream lines;
};

TEST_F(SeqGap, WarnsOnlyAboutNumbersSkippedForward) {
  struct Step {
    std::uint64_t got;
    std::uint64_t last_after;
    const char* line;  // empty: no line
  };
  const std::uint64_t max = std::numeric_limits<std::uint64_t>::max();
  // The count missed is got - last - 1: 9 - 5 - 1 = 3. The second max checks the top of the range,
  // where last + 1 would wrap to 0.
  const std::vector<Step> steps = {
      {0, 0, ""},  // 0 leaves the check off
      {5, 5, ""},  // first non-zero number: nothing to compare with
      {9, 9, "warning depthscope::quic_client L2 QUIC seq gap: 3 messages missed (last=5, got=9)\n"},
      {7, 7, ""},  // lower numbers are taken silently
      {8, 8, ""},
      {8, 8, ""},
      {max, max,
       "warning depthscope::quic_client L2 QUIC seq gap: 18446744073709551606 messages missed "
       "(last=8, got=18446744073709551615)\n"},
      {max, max, ""},
      {1, 1, ""},
  };
  std::uint64_t last = 0;
  for (const Step& s : steps) {
    lines.str("");
    check_seq_gap(s.got, last);
    EXPECT_EQ(last, s.last_after) << s.got;
    EXPECT_EQ(lines.str(), s.line) << s.got;
  }
}

}  // namespace
}  // namespace orvane::depthscope
