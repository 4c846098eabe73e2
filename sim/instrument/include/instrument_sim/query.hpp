// Argument and reply layouts of the logger's "query_float" and "query" commands.
//
// Arguments, per stream: [ U32 id, U64 first, U64 last, [ U16 col ... ] ].
// Reply, per requested stream: [ U32 id, ts-bytes, [ column ... ] ], then U64 reply time.
// ts-bytes are packed little-endian u64; a "query_float" column is one Bytes of packed
// little-endian f64, a "query" column is [ one typed value per row ].
#pragma once

#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "instrument_sim/logger_db.hpp"
#include "serdesbuf/serdesbuf.hpp"

namespace instrument_sim {

struct StreamRequest {
  std::uint32_t id = 0;
  std::uint64_t first = 0;
  std::uint64_t last = 0;
  std::vector<std::uint16_t> columns;
};

// "Malformed query" when the arguments do not have the shape above.
std::expected<std::vector<StreamRequest>, std::string> parse_query_args(std::span<const std::uint8_t> args);

// Conversions of one stored item (null when the row has fewer items).
double item_as_float(const nlohmann::json& item);
serdesbuf::SerdesValue item_as_value(const nlohmann::json& item);

enum class QueryKind { Float, Value };

// The whole reply payload for these requests against the database.
serdesbuf::Bytes encode_query_reply(LoggerDb& db, const std::vector<StreamRequest>& requests, QueryKind kind,
                                    std::uint64_t reply_time);

}  // namespace instrument_sim
