// The meta.json of a new text index: its two fields ("id": raw, basic,
// stored; "text": default tokenizer, positions, not stored), the default
// settings, no segment, opstamp 0, and the CRC-32 of the rest. The engine's
// meta tests and the text index's tests pin the same bytes.
#pragma once

#include <string_view>

namespace quorvex::test_support {

inline constexpr std::string_view NEW_TEXT_INDEX_META_JSON = R"({
  "index_settings": {
    "docstore_compression": "lz4",
    "docstore_blocksize": 16384
  },
  "segments": [],
  "schema": [
    {
      "name": "id",
      "type": "text",
      "options": {
        "indexing": {
          "record": "basic",
          "fieldnorms": true,
          "tokenizer": "raw"
        },
        "stored": true,
        "fast": false
      }
    },
    {
      "name": "text",
      "type": "text",
      "options": {
        "indexing": {
          "record": "position",
          "fieldnorms": true,
          "tokenizer": "default"
        },
        "stored": false,
        "fast": false
      }
    }
  ],
  "opstamp": 0,
  "crc": 3541479330
}
)";

}  // namespace quorvex::test_support
