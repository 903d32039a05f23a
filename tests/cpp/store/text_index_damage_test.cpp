// A damaged text index is an error naming the damaged file, never an index
// that answers differently: every file kind of a committed index with
// deletes is flipped, cut and removed in a copy of a small store, and each
// copy either opens and answers a fixed query set exactly as the original
// does or fails with an error that names the file.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "src/text/text_index.h"
#include "src/vector/store/vector_store.h"
#include "tests/cpp/support/engine_text.h"
#include "tests/cpp/support/temp_dir.h"

namespace quorvex::store {
namespace {

namespace fs = std::filesystem;
using quorvex::test_support::engine_text;
using quorvex::test_support::TempDir;

const std::vector<std::string> QUERIES = {"alpha", "beta gamma", "\"gamma delta\"", "epsilon OR zeta", "eta"};
const std::vector<std::string> WORDS = {"alpha", "beta", "gamma", "delta", "epsilon", "zeta", "eta", "theta"};

// The answers to QUERIES: each hit's id and score, or the error text.
using Answers = std::vector<std::string>;

Answers answers_of(const VectorStore& store) {
  Answers answers;
  for (const std::string& query : QUERIES) {
    auto hits = store.search_text(query, 100);
    if (!hits) {
      answers.push_back("error: " + hits.error().message());
      continue;
    }
    std::string line;
    for (const auto& hit : *hits) line += fmt::format("{}={} ", hit.id, hit.score);
    answers.push_back(line);
  }
  return answers;
}

// Three rounds of documents, each round flushed, the first two followed by
// deletions and one more deletion at the end, written through the store;
// the texts vary in length and words so that scores differ.
void build_store(const fs::path& path) {
  auto opened = VectorStore::open_with_dimensions(path, 2, engine_text());
  ASSERT_TRUE(opened.has_value()) << opened.error().message();
  VectorStore& store = **opened;
  ASSERT_TRUE(store.enable_text_search().has_value());
  std::uint32_t seed = 7;
  int next_id = 0;
  for (int round = 0; round < 3; ++round) {
    for (int i = 0; i < 12; ++i, ++next_id) {
      std::string text;
      const int words = 2 + next_id % 5;
      for (int w = 0; w < words; ++w) {
        seed = seed * 1103515245u + 12345u;
        text += WORDS[(seed >> 16) % WORDS.size()] + " ";
      }
      const float x = static_cast<float>(next_id);
      ASSERT_TRUE(store.set_with_text(fmt::format("k{}", next_id), Vector{std::vector<float>{x, 1.0F}}, text,
                                      Json::object())
                      .has_value());
    }
    ASSERT_TRUE(store.flush().has_value());
    if (round < 2) {
      const std::vector<std::string> doomed = {fmt::format("k{}", next_id - 3), fmt::format("k{}", next_id - 11)};
      ASSERT_TRUE(store.delete_batch(doomed).has_value());
      ASSERT_TRUE(store.flush().has_value());
    }
  }
  opened->reset();
  // How many segments a commit leaves depends on the indexing threads'
  // timing, and a merge of enough of them drops their deletes, the merge
  // possibly set off by the deleting commit itself: one more document at a
  // time is deleted until some segment keeps deleted documents.
  const fs::path text_dir = path.parent_path() / path.filename() / "text_index";
  const auto has_deletes = [&] {
    for (const auto& entry : fs::directory_iterator(text_dir)) {
      if (entry.path().filename().string().ends_with(".del")) return true;
    }
    return false;
  };
  for (int k = 1; k < 30 && !has_deletes(); k += 2) {
    auto reopened = VectorStore::open(path, engine_text());
    ASSERT_TRUE(reopened.has_value()) << reopened.error().message();
    ASSERT_TRUE((*reopened)->delete_batch(std::vector<std::string>{fmt::format("k{}", k)}).has_value());
    ASSERT_TRUE((*reopened)->flush().has_value());
  }
}

std::vector<char> read_bytes(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

void write_bytes(const fs::path& file, const std::vector<char>& bytes) {
  std::ofstream(file, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The offset of the last payload byte of a file with the engine's footer:
// the footer's JSON length sits 8 bytes from the end.
std::size_t last_payload_byte(const std::vector<char>& bytes) {
  std::uint32_t json_len = 0;
  for (int i = 3; i >= 0; --i) json_len = json_len << 8 | static_cast<std::uint8_t>(bytes[bytes.size() - 8 + i]);
  return bytes.size() - 8 - json_len - 1;
}

struct Damage {
  std::string name;
  // Changes the file (or the folder, for whole-folder damage) in place.
  std::function<void(const fs::path&)> apply;
};

Damage flip_at(std::string name, std::function<std::size_t(const std::vector<char>&)> offset) {
  return {std::move(name), [offset](const fs::path& file) {
            std::vector<char> bytes = read_bytes(file);
            bytes[offset(bytes)] ^= 0x01;
            write_bytes(file, bytes);
          }};
}

std::vector<Damage> damages_of(bool has_footer) {
  std::vector<Damage> damages = {
      flip_at("flip of the first byte", [](const auto&) { return std::size_t{0}; }),
      flip_at("flip of the middle byte", [](const auto& b) { return b.size() / 2; }),
      {"cut to half", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) / 2); }},
      {"cut by one byte", [](const fs::path& file) { fs::resize_file(file, fs::file_size(file) - 1); }},
      {"removal", [](const fs::path& file) { fs::remove(file); }},
  };
  if (has_footer) {
    damages.push_back(flip_at("flip of the last payload byte", last_payload_byte));
    // The last digit of the CRC, just before the JSON's closing brace.
    damages.push_back(flip_at("flip in the footer's CRC", [](const auto& b) { return b.size() - 8 - 2; }));
  } else {
    damages.push_back(flip_at("flip of the last value byte", [](const auto& b) { return b.size() - 4; }));
  }
  return damages;
}

// One file of each kind, taken from the first segment with deletes.
std::vector<std::string> files_to_damage(const fs::path& text_dir) {
  std::string segment;
  for (const auto& entry : fs::directory_iterator(text_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.ends_with(".del")) segment = name.substr(0, 32);
  }
  EXPECT_EQ(segment.size(), 32u) << "no delete file in the fixture";
  std::vector<std::string> files = {"meta.json", ".managed.json"};
  for (const auto& entry : fs::directory_iterator(text_dir)) {
    const std::string name = entry.path().filename().string();
    if (name.starts_with(segment)) files.push_back(name);
  }
  EXPECT_EQ(files.size(), 9u) << "two meta files and seven segment files";
  return files;
}

TEST(TextIndexDamageTest, EachDamagedFileIsAnErrorNamingItOrChangesNoAnswer) {
  // The store's files sit beside its folder: each copy takes the folder
  // that holds them all.
  TempDir temp("quorvex-text-damage", true);
  const fs::path pristine = temp / "pristine";
  fs::create_directories(pristine);
  ASSERT_NO_FATAL_FAILURE(build_store(pristine / "db"));
  Answers expected;
  {
    auto store = VectorStore::open(pristine / "db", engine_text());
    ASSERT_TRUE(store.has_value()) << store.error().message();
    expected = answers_of(**store);
  }
  for (const std::string& answer : expected) {
    ASSERT_FALSE(answer.empty() || answer.starts_with("error: ")) << "a fixture query finds nothing: " << answer;
  }

  struct Case {
    std::string file;  // the damaged entry of the text index folder, or empty for the folder
    Damage damage;
  };
  std::vector<Case> cases;
  for (const std::string& file : files_to_damage(pristine / "db" / "text_index")) {
    for (Damage& damage : damages_of(!file.ends_with(".json"))) cases.push_back({file, std::move(damage)});
  }
  cases.push_back({"", {"removal of the folder", [](const fs::path& dir) { fs::remove_all(dir); }}});

  int failed_opens = 0;
  for (const Case& c : cases) {
    const std::string label = (c.file.empty() ? "text_index" : c.file) + ": " + c.damage.name;
    const fs::path copy = temp / "copy";
    fs::remove_all(copy);
    fs::copy(pristine, copy, fs::copy_options::recursive);
    const fs::path text_dir = copy / "db" / "text_index";
    c.damage.apply(c.file.empty() ? text_dir : text_dir / c.file);
    // The damaged file's own name, or the folder's for the folder.
    const std::string named = c.file.empty() ? text_dir.string() : c.file;

    auto store = VectorStore::open(copy / "db", engine_text());
    if (!store) {
      ++failed_opens;
      EXPECT_NE(store.error().message().find(named), std::string::npos)
          << label << " fails without naming the file: " << store.error().message();
      continue;
    }
    const Answers got = answers_of(**store);
    for (std::size_t q = 0; q < QUERIES.size(); ++q) {
      if (got[q].starts_with("error: ")) {
        EXPECT_NE(got[q].find(named), std::string::npos) << label << " query " << QUERIES[q] << ": " << got[q];
      } else {
        EXPECT_EQ(got[q], expected[q]) << label << " query " << QUERIES[q];
      }
    }
  }
  // Most damage must be caught at open, not merely survived.
  EXPECT_GT(failed_opens, static_cast<int>(cases.size()) / 2);
}

// The log no longer holds what came after an older commit of the text
// index, so an older copy of its files (meta.json alone, or the whole
// folder) would answer as the records no longer do: deleted records found
// again, later texts missing. It is an error naming meta.json.
TEST(TextIndexDamageTest, AnOlderCopyOfTheIndexIsAnErrorNamingMetaJson) {
  struct Case {
    const char* name;
    // The change checkpointed after the copy was taken.
    std::function<void(VectorStore&)> later;
    bool whole_folder;
  } cases[] = {
      {"meta.json before a deletion",
       [](VectorStore& store) { ASSERT_TRUE(store.delete_batch(std::vector<std::string>{"a"}).has_value()); }, false},
      {"meta.json before an addition",
       [](VectorStore& store) {
         ASSERT_TRUE(store.set_with_text("c", Vector{std::vector<float>{3.0F, 1.0F}}, "cherry", Json::object())
                         .has_value());
       },
       false},
      {"folder before an addition",
       [](VectorStore& store) {
         ASSERT_TRUE(store.set_with_text("c", Vector{std::vector<float>{3.0F, 1.0F}}, "cherry", Json::object())
                         .has_value());
       },
       true},
  };
  for (const Case& c : cases) {
    TempDir temp("quorvex-text-damage", true);
    const fs::path path = temp / "db";
    const fs::path text_dir = path / "text_index";
    const fs::path older = temp / "older";
    {
      auto opened = VectorStore::open_with_dimensions(path, 2, engine_text());
      ASSERT_TRUE(opened.has_value()) << opened.error().message();
      VectorStore& store = **opened;
      ASSERT_TRUE(store.enable_text_search().has_value());
      ASSERT_TRUE(store.set_with_text("a", Vector{std::vector<float>{1.0F, 1.0F}}, "apple", Json::object())
                      .has_value());
      ASSERT_TRUE(store.set_with_text("b", Vector{std::vector<float>{2.0F, 1.0F}}, "banana", Json::object())
                      .has_value());
      ASSERT_TRUE(store.flush().has_value());
      fs::copy(text_dir, older, fs::copy_options::recursive);
      ASSERT_NO_FATAL_FAILURE(c.later(store));
      ASSERT_TRUE(store.flush().has_value());
    }
    if (c.whole_folder) {
      fs::remove_all(text_dir);
      fs::copy(older, text_dir, fs::copy_options::recursive);
    } else {
      // The files the older meta.json names may have been collected since;
      // they come back with it, so that only the commit tells the two apart.
      fs::copy(older, text_dir, fs::copy_options::recursive | fs::copy_options::skip_existing);
      fs::copy_file(older / "meta.json", text_dir / "meta.json", fs::copy_options::overwrite_existing);
    }
    auto reopened = VectorStore::open(path, engine_text());
    ASSERT_FALSE(reopened.has_value()) << c.name << " opens";
    const std::string message = reopened.error().message();
    EXPECT_TRUE(message.starts_with("Text index file is older than its storage file: " +
                                    (text_dir / "meta.json").string()))
        << c.name << ": " << message;
  }
}

// A store written before it recorded its text index still must not lose
// one: segment files without meta.json are an error naming it. A folder
// without segment files is what a crash while the index was being created
// leaves, and opens with a new index.
TEST(TextIndexDamageTest, AnUnrecordedIndexIsKnownByItsSegmentFiles) {
  struct Case {
    const char* name;
    bool commit_a_document;
    bool opens;
  } cases[] = {{"segment files", true, false}, {"no segment file", false, true}};
  for (const Case& c : cases) {
    TempDir temp("quorvex-text-damage", true);
    const fs::path path = temp / "db";
    {
      auto store = VectorStore::open_with_dimensions(path, 2, engine_text());
      ASSERT_TRUE(store.has_value()) << store.error().message();
      ASSERT_TRUE((*store)->set("a", Vector{std::vector<float>{1.0F, 2.0F}}, Json::object()).has_value());
      ASSERT_TRUE((*store)->flush().has_value());
    }
    {
      // The index as a store without the record left it.
      auto index = engine_text()->open_with_config(path / "text_index", text::TextSearchConfig{});
      ASSERT_TRUE(index.has_value()) << index.error().message();
      if (c.commit_a_document) {
        ASSERT_TRUE((*index)->index_document("a", "apple").has_value());
        ASSERT_TRUE((*index)->commit().has_value());
      }
    }
    fs::remove(path / "text_index" / "meta.json");
    auto reopened = VectorStore::open(path, engine_text());
    if (c.opens) {
      ASSERT_TRUE(reopened.has_value()) << c.name << ": " << reopened.error().message();
      EXPECT_TRUE((*reopened)->has_text_index()) << c.name;
    } else {
      ASSERT_FALSE(reopened.has_value()) << c.name;
      EXPECT_EQ(reopened.error().message(),
                "Text index file is missing: " + (path / "text_index" / "meta.json").string())
          << c.name;
    }
  }
}

}  // namespace
}  // namespace quorvex::store
