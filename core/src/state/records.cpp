/*
 * Maps each short locate status to two constant names, upper case for JSON and capitalised for
 * logs.
 */
#include "core/state/records.hpp"

namespace orvane::core {

const char* to_json_name(ShortLocateStatus status) {
  // Without a default case, compilers can warn when a new status is not handled.
  switch (status) {
    case ShortLocateStatus::Pending: return "PENDING";
    case ShortLocateStatus::Quoted: return "QUOTED";
    case ShortLocateStatus::Accepted: return "ACCEPTED";
    case ShortLocateStatus::Declined: return "DECLINED";
    case ShortLocateStatus::Expired: return "EXPIRED";
    case ShortLocateStatus::Failed: return "FAILED";
  }
  // Reached only by a value outside the listed statuses, which is reported as failed; to_log_name
  // does the same.
  return "FAILED";
}

const char* to_log_name(ShortLocateStatus status) {
  switch (status) {
    case ShortLocateStatus::Pending: return "Pending";
    case ShortLocateStatus::Quoted: return "Quoted";
    case ShortLocateStatus::Accepted: return "Accepted";
    case ShortLocateStatus::Declined: return "Declined";
    case ShortLocateStatus::Expired: return "Expired";
    case ShortLocateStatus::Failed: return "Failed";
  }
  return "Failed";
}

}  // namespace orvane::core
