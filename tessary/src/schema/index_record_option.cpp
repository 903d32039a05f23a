/*
 * Translates the postings options to their JSON and debug names, and JSON names back to options.
 */
#include "tessary/src/schema/index_record_option.h"

#include "tessary/common/json_record.h"

namespace tessary {

std::string_view json_name(IndexRecordOption option) noexcept {
  switch (option) {
    case IndexRecordOption::Basic:
      return "basic";
    case IndexRecordOption::WithFreqs:
      return "freq";
    case IndexRecordOption::WithFreqsAndPositions:
      return "position";
  }
  // Reached only by a value outside the enum, which is named like Basic.
  return "basic";
}

std::string_view debug_name(IndexRecordOption option) noexcept {
  switch (option) {
    case IndexRecordOption::Basic:
      return "Basic";
    case IndexRecordOption::WithFreqs:
      return "WithFreqs";
    case IndexRecordOption::WithFreqsAndPositions:
      return "WithFreqsAndPositions";
  }
  return "Basic";
}

json::Result<IndexRecordOption> index_record_option_from_json(const json::Value& value) {
  // The list must follow the enum's values because the index is cast: "position" at 2 becomes
  // `WithFreqsAndPositions`.
  ASSIGN_OR_RETURN(const std::size_t index, json::read_variant(value, {"basic", "freq", "position"}));
  return static_cast<IndexRecordOption>(index);
}

}  // namespace tessary
