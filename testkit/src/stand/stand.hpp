#pragma once
// The stand of fakes: every peer of the app on 127.0.0.1 with the test CA, one scripted market moving on
// all of them, the control port, and the files the app and the tests read.
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include "runtime/result.hpp"
#include "stand/control_server.hpp"
#include "stand/stand_fakes.hpp"
#include "stand/stand_files.hpp"

namespace orvane::testkit::stand {

class Stand {
 public:
  // Starts everything and writes the files, stand.json last; the market moves from then on.
  static runtime::Result<std::unique_ptr<Stand>, std::string> start(const StandOptions& options);
  ~Stand();
  Stand(const Stand&) = delete;
  Stand& operator=(const Stand&) = delete;

  const std::filesystem::path& ready_file() const { return ready_file_; }
  StandFakes& fakes() { return *fakes_; }
  ControlServer& control() { return *control_; }

  // One market step, sent on every face, and the resting orders it reaches filled.
  void step();
  // Ends the market and every fake.
  void stop();

  struct Parts;

 private:
  explicit Stand(StandOptions options);
  void add_routes();
  void run_market();
  void say_paused();
  // Holds the market once a step in progress is through, sends every book whole, and gives each symbol's
  // best bid and ask as they now stand.
  nlohmann::json pause();
  // Sends one distinctive change now on every face with a subscriber; nullopt when there is none.
  ControlAnswer stamp(const std::string& kind, const std::string& symbol);
  OrderDesk& chosen_desk();
  std::string chosen_account() const;

  StandOptions options_;
  std::unique_ptr<Parts> parts_;
  std::unique_ptr<StandFakes> fakes_;
  std::unique_ptr<ControlServer> control_;
  std::filesystem::path ready_file_;
  std::atomic<bool> paused_{false};
  std::atomic<std::uint64_t> stamps_{0};
  std::uint64_t steps_ = 0;  // market thread only
  std::mutex stop_m_;
  std::condition_variable stop_cv_;
  bool stopping_ = false;
  std::mutex step_m_;     // a step and the pause exclude each other
  std::mutex publish_m_;  // one change at a time on every face, so each face sends them in the same order
  std::thread market_thread_;
};

}  // namespace orvane::testkit::stand
