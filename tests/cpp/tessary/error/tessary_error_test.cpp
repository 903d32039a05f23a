/*
 * Checks the texts, kinds and sources of the engine's error types, and how errors of lower layers
 * turn into TessaryError. Specific errors such as those for opening, locking and I/O convert
 * implicitly, which the tables of expected texts rely on. Each type has a display text for users
 * and a debug form, and some display texts embed the debug form of the error they wrap. The
 * strings are compared in full, so any change of wording, quoting or escaping shows up here.
 */
#include "tessary/src/error/tessary_error.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "tessary/common/json_record.h"

namespace tessary {
namespace {

// The common I/O error of these tests. BAD_DEBUG is its debug form and has to change along with
// it.
IoError bad_data() { return IoError(IoErrorKind::InvalidData, "bad"); }
constexpr const char* BAD_DEBUG = "Custom { kind: InvalidData, error: \"bad\" }";

// The library's version comes first, the index's second. The last number of each is the index
// format, so the text speaks of 7 and 9, while the suggested "0.30.x" is taken from the first two
// numbers of the index's version.
Incompatibility index_mismatch() {
  return Incompatibility(Incompatibility::IndexMismatch{Version{0, 26, 0, 7}, Version{0, 30, 0, 9}});
}
constexpr const char* MISMATCH_TEXT =
    "Library version: 7, index version: 9. Change tessary to a version compatible with index format 9 "
    "(e.g. 0.30.x) and rebuild your project.";

// Samples the numbering at both ends and in between. Kinds without a row here, such as number 7,
// are still covered in part, because inserting or removing one before the end shifts the numbers
// checked after it.
TEST(TessaryError, KindsAreNumberedInOrder) {
  EXPECT_EQ(static_cast<int>(TessaryError(OpenDirectoryError(OpenDirectoryError::DoesNotExist{"d"})).kind()), 0);
  EXPECT_EQ(static_cast<int>(TessaryError(OpenReadError::file_does_not_exist("f")).kind()), 1);
  EXPECT_EQ(static_cast<int>(TessaryError(OpenWriteError::file_already_exists("f")).kind()), 2);
  EXPECT_EQ(static_cast<int>(TessaryError::index_already_exists().kind()), 3);
  EXPECT_EQ(static_cast<int>(TessaryError(LockError::lock_busy()).kind()), 4);
  EXPECT_EQ(static_cast<int>(TessaryError(bad_data()).kind()), 5);
  EXPECT_EQ(static_cast<int>(TessaryError::data_corruption_comment_only("c").kind()), 6);
  EXPECT_EQ(static_cast<int>(TessaryError::field_not_found("f").kind()), 8);
  EXPECT_EQ(static_cast<int>(TessaryError::internal_error("x").kind()), 15);
  EXPECT_EQ(static_cast<int>(TessaryError(DeserializeError::custom("x")).kind()), 16);
}

TEST(TessaryError, DisplayTexts) {
  // The first member is a TessaryError, so each row also exercises the conversion from the
  // specific type. Open errors appear in debug form inside the quotes, whereas a plain I/O error
  // appears in display form: 'bad' and not BAD_DEBUG. A lock failure shows its optional context as
  // None or Some("..."). The row for ENOENT depends on the system's own message for error 2.
  const struct {
    TessaryError error;
    std::string text;
  } rows[] = {
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/x/y"}),
       "Failed to open the directory: 'DoesNotExist(\"/x/y\")'"},
      {OpenReadError::file_does_not_exist("a/b.idx"),
       "Failed to open file for read: 'FileDoesNotExist(\"a/b.idx\")'"},
      {OpenReadError::wrap_io_error(bad_data(), "a.pos"),
       std::string("Failed to open file for read: 'IoError { io_error: ") + BAD_DEBUG + ", filepath: \"a.pos\" }'"},
      {OpenWriteError::file_already_exists("a.idx"),
       "Failed to open file for write: 'FileAlreadyExists(\"a.idx\")'"},
      {TessaryError::index_already_exists(), "Index already exists"},
      {LockError::lock_busy(), "Failed to acquire Lockfile: LockBusy. None"},
      {TessaryError::lock_failure(LockError::lock_busy(), std::string("Failed to acquire index lock.")),
       "Failed to acquire Lockfile: LockBusy. Some(\"Failed to acquire index lock.\")"},
      {TessaryError::lock_failure(LockError::wrap_io_error(bad_data()), std::nullopt),
       std::string("Failed to acquire Lockfile: IoError(") + BAD_DEBUG + "). None"},
      {bad_data(), "An IO error occurred: 'bad'"},
      {IoError::from_os(ENOENT), "An IO error occurred: 'No such file or directory (os error 2)'"},
      {TessaryError::data_corruption_comment_only("bad"), "Data corrupted: 'Data corruption: bad.'"},
      {TessaryError::data_corruption("meta.json", "comment"),
       "Data corrupted: 'Data corruption (in file `\"meta.json\"`): comment.'"},
      {TessaryError::field_not_found("title"), "The field does not exist: 'title'"},
      {TessaryError::invalid_argument("x"), "An invalid argument was passed: 'x'"},
      {TessaryError::error_in_thread("t"), "An error occurred in a thread: 't'"},
      {TessaryError::index_builder_missing_argument("schema"),
       "Missing required index builder argument when open/create index: 'schema'"},
      {TessaryError::schema_error("s"), "Schema error: 's'"},
      {TessaryError::system_error("Failed to spawn segment updater thread"),
       "System error.'Failed to spawn segment updater thread'"},
      {index_mismatch(), MISMATCH_TEXT},
      {Incompatibility(Incompatibility::CompressionMismatch{"lz4", "zstd"}),
       "Library was compiled with \"lz4\" compression, index was compressed with \"zstd\". Change the feature "
       "flag to \"zstd\" and rebuild the library"},
      {TessaryError::internal_error("i"), "Internal error: 'i'"},
      {DeserializeError(DeserializeError::TypeMismatch{ValueType::String, ValueType::U64}),
       "Deserialize error: Type Mismatch: Expected String but found U64"},
  };
  for (const auto& row : rows) {
    // Adds the expected text to any failure in the loop, which otherwise would not tell which row
    // it came from.
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.error.to_string(), row.text);
  }
}

TEST(TessaryError, WrappedTypeTexts) {
  // The errors have different types, so each is rendered while the table is built and the rows
  // hold only strings. Quoting differs by type and has to stay so: a missing file for reading is
  // shown in double quotes, one that exists on writing in single quotes, and the directory of an
  // I/O error in both. A failed temporary directory shows the I/O error as plain 'bad', unlike its
  // neighbours.
  const struct {
    std::string shown;
    std::string text;
  } rows[] = {
      {OpenReadError::file_does_not_exist("a/b.idx").to_string(), "Files does not exist: \"a/b.idx\""},
      {OpenReadError::wrap_io_error(bad_data(), "a/b.idx").to_string(),
       std::string("IoError: '") + BAD_DEBUG + "' happened while opening the following file for Read: a/b.idx."},
      {OpenReadError(OpenReadError::IncompatibleIndex{index_mismatch()}).to_string(),
       std::string("Index version unsupported: ") + MISMATCH_TEXT},
      {OpenWriteError::file_already_exists("a/b.idx").to_string(), "File already exists: 'a/b.idx'"},
      {OpenWriteError::wrap_io_error(bad_data(), "a/b.idx").to_string(),
       std::string("IoError '") + BAD_DEBUG + "' while opening file for write: 'a/b.idx'."},
      {OpenDirectoryError(OpenDirectoryError::DoesNotExist{"/d"}).to_string(), "Directory does not exist: '/d'."},
      {OpenDirectoryError(OpenDirectoryError::NotADirectory{"/d"}).to_string(),
       "Path exists but is not a directory: '/d'."},
      {OpenDirectoryError(OpenDirectoryError::FailedToCreateTempDir{share(bad_data())}).to_string(),
       "Failed to create a temporary directory: 'bad'."},
      {OpenDirectoryError::wrap_io_error(bad_data(), "/d").to_string(),
       std::string("IoError '") + BAD_DEBUG + "' while create directory in: '\"/d\"'."},
      {DeserializeError(DeserializeError::UnsupportedType{ValueType::Facet}).to_string(),
       "Unsupported Type: Facet cannot be deserialized from the given visitor"},
      {DeserializeError(bad_data()).to_string(), "The value could not be read: bad"},
      {DeserializeError::custom("own words").to_string(), "own words"},
      {DeserializeError(DeserializeError::UnsupportedVersion{3, 1}).to_string(), "Version 3, Max version supported: 1"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.shown, row.text);
  }
}

TEST(TessaryError, DebugForms) {
  // Text payloads are quoted and escaped, so a"b is shown as "a\"b". Data corruption is the
  // exception: its display sentence stands inside the parentheses without quotes. A kind without
  // payload is just its name.
  const struct {
    std::string shown;
    std::string text;
  } rows[] = {
      {DeserializeError(DeserializeError::TypeMismatch{ValueType::String, ValueType::U64}).debug_string(),
       "TypeMismatch { expected: String, actual: U64 }"},
      {DeserializeError(DeserializeError::UnsupportedVersion{1, 2}).debug_string(), "UnsupportedVersion(1, 2)"},
      {DeserializeError(DeserializeError::UnsupportedType{ValueType::JSONObject}).debug_string(),
       "UnsupportedType(JSONObject)"},
      {DeserializeError::custom("x").debug_string(), "Custom(\"x\")"},
      {DeserializeError(bad_data()).debug_string(), std::string("CorruptedValue(") + BAD_DEBUG + ")"},
      {OpenDirectoryError::wrap_io_error(bad_data(), "/d").debug_string(),
       std::string("IoError { io_error: ") + BAD_DEBUG + ", directory_path: \"/d\" }"},
      {TessaryError::index_already_exists().debug_string(), "IndexAlreadyExists"},
      {TessaryError(LockError::lock_busy()).debug_string(), "LockFailure(LockBusy, None)"},
      {TessaryError(bad_data()).debug_string(), std::string("IoError(") + BAD_DEBUG + ")"},
      {TessaryError::field_not_found("a\"b").debug_string(), "FieldNotFound(\"a\\\"b\")"},
      {TessaryError::data_corruption("x", "y").debug_string(), "DataCorruption(Data corruption (in file `\"x\"`): y.)"},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.text);
    EXPECT_EQ(row.shown, row.text);
  }
}

// Both renderings of the I/O error reach users inside the engine's texts.
TEST(TessaryError, IoErrorRenderingsInsideTexts) {
  // An error from the system carries a code and shows it in both forms, whereas one made from a
  // kind and a message uses the Custom form. The read error embeds the debug form, TessaryError
  // the display form, so one I/O error can reach users in two shapes.
  const IoError os = IoError::from_os(ENOENT);
  EXPECT_EQ(os.to_string(), "No such file or directory (os error 2)");
  EXPECT_EQ(os.debug_string(), "Os { code: 2, kind: NotFound, message: \"No such file or directory\" }");
  EXPECT_EQ(OpenReadError::wrap_io_error(os, "x.idx").to_string(),
            "IoError: 'Os { code: 2, kind: NotFound, message: \"No such file or directory\" }' happened while "
            "opening the following file for Read: x.idx.");
  const IoError eof = IoError::unexpected_eof();
  EXPECT_EQ(eof.debug_string(), "Custom { kind: UnexpectedEof, error: \"failed to fill whole buffer\" }");
  EXPECT_EQ(TessaryError(eof).to_string(), "An IO error occurred: 'failed to fill whole buffer'");
}

TEST(TessaryError, OnlyTheOpenErrorsHaveASource) {
  // The error is held in a variable so that it outlives the source pointers used in the next
  // statements.
  const TessaryError write = OpenWriteError::file_already_exists("a");
  ASSERT_NE(write.source(), nullptr);
  // The cast checks the concrete type behind the base pointer, which a comparison of texts could
  // not prove.
  EXPECT_NE(dynamic_cast<const OpenWriteError*>(write.source()), nullptr);
  EXPECT_EQ(write.source()->to_string(), "File already exists: 'a'");

  EXPECT_NE(dynamic_cast<const OpenReadError*>(TessaryError(OpenReadError::file_does_not_exist("a")).source()),
            nullptr);
  EXPECT_NE(dynamic_cast<const OpenDirectoryError*>(
                TessaryError(OpenDirectoryError(OpenDirectoryError::DoesNotExist{"d"})).source()),
            nullptr);

  // These kinds hold another error or a record as payload, yet report no source. Code that needs
  // the inner error has to use an accessor such as io_error() or data_corruption().
  EXPECT_EQ(TessaryError(bad_data()).source(), nullptr);
  EXPECT_EQ(TessaryError(LockError::lock_busy()).source(), nullptr);
  EXPECT_EQ(TessaryError::data_corruption_comment_only("c").source(), nullptr);
  EXPECT_EQ(TessaryError(index_mismatch()).source(), nullptr);
}

TEST(TessaryError, JsonErrorsBecomeIoErrorsOfTheirKind) {
  // The input stops after six characters, where a value should begin, which gives column 6. Input
  // that ends too early must keep the kind UnexpectedEof, so that callers can tell it from
  // malformed text.
  auto eof = json::parse("{\"a\": ");
  ASSERT_FALSE(eof);
  TessaryError from_eof = eof.error();
  ASSERT_NE(from_eof.io_error(), nullptr);
  // io_error() returns a pointer to a handle, null for other kinds, so two dereferences lead to
  // the error itself.
  EXPECT_EQ((*from_eof.io_error())->kind(), IoErrorKind::UnexpectedEof);
  EXPECT_EQ(from_eof.to_string(), "An IO error occurred: 'EOF while parsing a value at line 1 column 6'");

  // The object is complete and the stray text behind it is the mistake, so this counts as invalid
  // data and not as an early end.
  auto syntax = json::parse("{} x");
  ASSERT_FALSE(syntax);
  EXPECT_EQ((*TessaryError(syntax.error()).io_error())->kind(), IoErrorKind::InvalidData);

  auto value = json::parse("[]");
  ASSERT_TRUE(value);
  // The JSON is valid, but the record is not: an empty array is read as a record with 0 of its 2
  // elements. Such errors of shape also become InvalidData. Column 2 is the closing bracket.
  auto data = json::RecordReader::open(*value, "Footer", {"version", "crc"}, 2);
  ASSERT_FALSE(data);
  const TessaryError from_data = data.error();
  EXPECT_EQ((*from_data.io_error())->kind(), IoErrorKind::InvalidData);
  EXPECT_EQ((*from_data.io_error())->to_string(),
            "invalid length 0, expected struct Footer with 2 elements at line 1 column 2");
}

TEST(TessaryError, PropagatesThroughResultMacros) {
  auto inner = []() -> quorvex::Result<int, IoError> { return quorvex::make_error(bad_data()); };
  auto outer = [&]() -> TessaryResult<int> {
    // inner() fails with an IoError while outer() returns a TessaryError, so the macro has to
    // convert the error on the early return. The addition below is not reached.
    ASSIGN_OR_RETURN(int v, inner());
    return v + 1;
  };
  auto r = outer();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().kind(), TessaryError::Kind::IoError);
}

TEST(TessaryError, TextPayloadAccess) {
  EXPECT_EQ(*TessaryError::schema_error("s").text(), "s");
  // text() returns a null pointer for a kind without a text, so callers have to check it before
  // dereferencing.
  EXPECT_EQ(TessaryError::index_already_exists().text(), nullptr);
  const TessaryError c = TessaryError::data_corruption("meta.json", "x");
  ASSERT_NE(c.data_corruption(), nullptr);
  EXPECT_EQ(*c.data_corruption()->filepath(), "meta.json");
  // Without a file the path is an empty optional, and the display text then leaves out the "(in
  // file ...)" part.
  EXPECT_FALSE(DataCorruption::comment_only("x").filepath().has_value());
}

}  // namespace
}  // namespace tessary
