// The byte-exact JSON of every Transfer form and channel message, and the readers of the
// page's transfer references, conflict policies and request records.

#include <gtest/gtest.h>

#include "core/transfer/queue/json.hpp"
#include "core/transfer/queue/requests.hpp"
#include "platform/json/reader.hpp"

namespace qv::core::transfer {
namespace {

// Gives a fresh queued upload that the other forms start from. A field set here shows up in each
// expected text below, so changing one means changing those strings too. State, bytes done and the
// optional fields are left at their defaults, which the first expected text pins as Queued, 0 and
// null.
Transfer upload() {
  Transfer t;
  t.transfer_id = "trf-1700000000000-0";
  t.direction = TransferDirection::Upload;
  t.account_context_id = "acct";
  t.bucket = "b";
  t.key = "docs/a.txt";
  t.local_path = "/home/ann/a.txt";
  t.bytes_total = 5;
  t.created_at = 1700000000001;
  return t;
}

// Each form is compared as one whole string, so a moved key, an added space or a key left out for
// an empty value fails. Fields that do not apply to a direction are still written, as null.
TEST(TransferJson, EveryFormIsWrittenWithAllItsKeysInOrder) {
  Transfer up = upload();

  Transfer copy = upload();
  copy.direction = TransferDirection::Copy;
  // A copy has no local file, and its path is written as an empty string, not as null.
  copy.local_path = "";
  copy.destination = TransferDestination{"acct2", "d", "x/a.txt"};
  copy.route = CopyRoute::ServerSide;
  copy.state = TransferState::Completed;
  copy.bytes_done = 5;
  copy.verification = CopyVerification{ChecksumAlgorithm::Crc32};

  // Starts from the finished copy, so the destination and the 5 bytes done carry over. That fits a
  // move that failed at DeleteSource: the bytes are across, and only the removal of the source did
  // not happen.
  Transfer move = copy;
  move.direction = TransferDirection::Move;
  move.route = CopyRoute::ViaThisComputer;
  move.state = TransferState::Failed;
  move.failed_at = MoveStage::DeleteSource;
  move.move_refusal = MoveRefusal::SourceVersionChangedCopyUnverified;
  // A verification without an algorithm is still a verification: it is written as the SizeOnly
  // method with no algorithm key. Only an empty outer optional gives null.
  move.verification = CopyVerification{std::nullopt};
  move.error = CoreError(errors::Conflict{.target = "b/docs/a.txt", .message = "Changed."});

  Transfer down = upload();
  down.direction = TransferDirection::Download;
  // The quote in the key tests JSON escaping, and the colon is what the local name replaces with
  // %3A. The key keeps its colon in the output while localPath and remappedLocalName show the
  // changed name.
  down.key = "a:b\"c";
  down.local_path = "/dl/a%3Ab\"c";
  down.remapped_local_name = "a%3Ab\"c";
  // An unknown size must be written as null, because 0 would read as an empty object.
  down.bytes_total.reset();
  down.state = TransferState::NeedsDecision;

  EXPECT_EQ(serialize_transfer_list({up}),
            R"([{"transferId":"trf-1700000000000-0","direction":"Upload","accountContextId":"acct","bucket":"b",)"
            R"("key":"docs/a.txt","localPath":"/home/ann/a.txt","remappedLocalName":null,"destination":null,)"
            R"("route":null,"failedAt":null,"moveRefusal":null,"verification":null,"state":"Queued","bytesDone":0,)"
            R"("bytesTotal":5,"error":null,"createdAt":1700000000001,"partsInFlight":0,"bytesStored":null}])");
  EXPECT_EQ(
      serialize_transfer_list({copy}),
      R"([{"transferId":"trf-1700000000000-0","direction":"Copy","accountContextId":"acct","bucket":"b",)"
      R"("key":"docs/a.txt","localPath":"","remappedLocalName":null,)"
      R"("destination":{"accountContextId":"acct2","bucket":"d","key":"x/a.txt"},"route":"ServerSide",)"
      R"("failedAt":null,"moveRefusal":null,"verification":{"method":"Checksum","algorithm":"CRC32"},)"
      R"("state":"Completed","bytesDone":5,"bytesTotal":5,"error":null,"createdAt":1700000000001,"partsInFlight":0,"bytesStored":null}])");
  EXPECT_EQ(
      serialize_transfer_list({move}),
      R"([{"transferId":"trf-1700000000000-0","direction":"Move","accountContextId":"acct","bucket":"b",)"
      R"("key":"docs/a.txt","localPath":"","remappedLocalName":null,)"
      R"("destination":{"accountContextId":"acct2","bucket":"d","key":"x/a.txt"},"route":"ViaThisComputer",)"
      R"("failedAt":"DeleteSource","moveRefusal":"SourceVersionChangedCopyUnverified",)"
      R"("verification":{"method":"SizeOnly"},"state":"Failed","bytesDone":5,"bytesTotal":5,)"
      R"("error":{"kind":"Conflict","target":"b/docs/a.txt","message":"Changed."},"createdAt":1700000000001,"partsInFlight":0,"bytesStored":null}])");
  EXPECT_EQ(
      serialize_transfer_list({down}),
      R"([{"transferId":"trf-1700000000000-0","direction":"Download","accountContextId":"acct","bucket":"b",)"
      R"("key":"a:b\"c","localPath":"/dl/a%3Ab\"c","remappedLocalName":"a%3Ab\"c","destination":null,)"
      R"("route":null,"failedAt":null,"moveRefusal":null,"verification":null,"state":"NeedsDecision",)"
      R"("bytesDone":0,"bytesTotal":null,"error":null,"createdAt":1700000000001,"partsInFlight":0,"bytesStored":null}])");
  // What a pause has not stopped yet and what the service holds follow the first form's keys.
  Transfer pausing = upload();
  // A paused transfer can still have work going on. Here 4 of 5 bytes are counted as done, 2 parts
  // are in flight and only 1 byte is stored, so the three numbers must reach the page separately.
  pausing.state = TransferState::Paused;
  pausing.bytes_done = 4;
  pausing.parts_in_flight = 2;
  pausing.bytes_stored = 1;
  EXPECT_EQ(serialize_transfer_list({pausing}),
            R"([{"transferId":"trf-1700000000000-0","direction":"Upload","accountContextId":"acct","bucket":"b",)"
            R"("key":"docs/a.txt","localPath":"/home/ann/a.txt","remappedLocalName":null,"destination":null,)"
            R"("route":null,"failedAt":null,"moveRefusal":null,"verification":null,"state":"Paused","bytesDone":4,)"
            R"("bytesTotal":5,"error":null,"createdAt":1700000000001,"partsInFlight":2,"bytesStored":1}])");
  EXPECT_EQ(serialize_transfer_list({}), "[]");
}

// Rows come in pairs where an optional is empty in one and set in the other. The last StateChanged
// row about a pause has bytesStored 0, which must be written as 0 and not as null: nothing stored
// is a different answer from not known. The ConflictDetected row with -5 shows that a time before
// 1970 keeps its sign.
TEST(TransferJson, EveryEventIsWrittenWithItsKeysInOrder) {
  const std::vector<std::pair<TransferEvent, std::string>> cases = {
      {AddedEvent{upload()},
       R"({"event":"Added","transfer":{"transferId":"trf-1700000000000-0","direction":"Upload",)"
       R"("accountContextId":"acct","bucket":"b","key":"docs/a.txt","localPath":"/home/ann/a.txt",)"
       R"("remappedLocalName":null,"destination":null,"route":null,"failedAt":null,"moveRefusal":null,)"
       R"("verification":null,"state":"Queued","bytesDone":0,"bytesTotal":5,"error":null,"createdAt":1700000000001,"partsInFlight":0,"bytesStored":null}})"},
      {RemovedEvent{"trf-1-2"}, R"({"event":"Removed","transferId":"trf-1-2"})"},
      {ProgressEvent{"t", 10, std::nullopt, 300, std::nullopt, 0, std::nullopt},
       R"({"event":"Progress","transferId":"t","bytesDone":10,"bytesTotal":null,"bytesPerSec":300,"etaSecs":null,"partsInFlight":0,"bytesStored":null})"},
      {ProgressEvent{"t", 10, 40, 10, 3, 0, std::nullopt},
       R"({"event":"Progress","transferId":"t","bytesDone":10,"bytesTotal":40,"bytesPerSec":10,"etaSecs":3,)"
       R"("partsInFlight":0,"bytesStored":null})"},
      {ProgressEvent{"t", 10, 40, 10, 3, 2, 4},
       R"({"event":"Progress","transferId":"t","bytesDone":10,"bytesTotal":40,"bytesPerSec":10,"etaSecs":3,)"
       R"("partsInFlight":2,"bytesStored":4})"},
      {StateChangedEvent{"t", TransferState::Paused, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 0,
                         std::nullopt},
       R"({"event":"StateChanged","transferId":"t","state":"Paused","error":null,"failedAt":null,"moveRefusal":null,"verification":null,)"
       R"("partsInFlight":0,"bytesStored":null})"},
      {StateChangedEvent{"t", TransferState::Paused, std::nullopt, std::nullopt, std::nullopt, std::nullopt, 3, 0},
       R"({"event":"StateChanged","transferId":"t","state":"Paused","error":null,"failedAt":null,"moveRefusal":null,"verification":null,)"
       R"("partsInFlight":3,"bytesStored":0})"},
      {StateChangedEvent{"t", TransferState::Retrying, invalid_input("f", "m"), MoveStage::Copy,
                         MoveRefusal::SourceAlreadyGone, CopyVerification{ChecksumAlgorithm::Sha256}, 0, std::nullopt},
       R"({"event":"StateChanged","transferId":"t","state":"Retrying","error":{"kind":"InvalidInput","field":"f","message":"m"},)"
       R"("failedAt":"Copy","moveRefusal":"SourceAlreadyGone","verification":{"method":"Checksum","algorithm":"SHA256"},)"
       R"("partsInFlight":0,"bytesStored":null})"},
      {ConflictDetectedEvent{"t", "b/k", 7, -5},
       R"({"event":"ConflictDetected","transferId":"t","target":"b/k","existingSize":7,"existingModified":-5})"},
      {ConflictDetectedEvent{"t", "/x/y", std::nullopt, std::nullopt},
       R"({"event":"ConflictDetected","transferId":"t","target":"/x/y","existingSize":null,"existingModified":null})"},
      {KeyRemappedEvent{"t", "a:b", "a%3Ab"},
       R"({"event":"KeyRemapped","transferId":"t","key":"a:b","localName":"a%3Ab"})"},
  };
  // The loop shares one expectation, so a failure is told apart by the two texts that are printed.
  for (const auto& [event, text] : cases) EXPECT_EQ(transfer_event_json(event), text);
}

// Parses text that must be valid JSON. A parse failure is recorded here and a default value is
// returned, so a case that expects a refusal cannot pass just because its text was mistyped: the
// refusal has to come from the reader.
json::Value parsed(std::string_view text) {
  auto v = json::parse(text);
  EXPECT_TRUE(v.has_value()) << text;
  return v ? std::move(*v) : json::Value();
}

TEST(TransferReaders, TransferRefsAndConflictValues) {
  // value_or turns a refusal into an empty string, which fails the comparison instead of reading a
  // missing value. The unknown key x is ignored.
  EXPECT_EQ(read_transfer_ref(parsed(R"({"transferId":"t1","x":2})")).value_or(""), "t1");
  EXPECT_EQ(read_transfer_ref(parsed(R"(["t2"])")).value_or(""), "t2");
  // The array form needs exactly one string. A repeated transferId gets through the parser, so it
  // is the reader that must refuse it.
  for (std::string_view bad : {"[]", R"(["a","b"])", "{}", R"({"transferId":1})", R"({"transferId":null})", "\"t\"",
                               R"({"transferId":"a","transferId":"b"})", "[1]"}) {
    EXPECT_FALSE(read_transfer_ref(parsed(bad)).has_value()) << bad;
  }
  // A policy may be a plain string or an object with the name as its single key and null as its
  // value.
  EXPECT_EQ(read_conflict_policy(parsed(R"("Overwrite")")), ConflictPolicy::Overwrite);
  EXPECT_EQ(read_conflict_policy(parsed(R"({"Overwrite":null})")), ConflictPolicy::Overwrite);
  EXPECT_EQ(read_conflict_policy(parsed(R"("Ask")")), ConflictPolicy::Ask);
  EXPECT_EQ(read_conflict_decision(parsed(R"({"Rename":null})")), ConflictDecision::Rename);
  // Names are case-sensitive, and the object form takes one key only, with no payload.
  for (std::string_view bad : {R"("overwrite")", R"({"Overwrite":1})", R"({"Overwrite":null,"Skip":null})", "3", "{}",
                               R"({"Maybe":null})", "null"}) {
    EXPECT_FALSE(read_conflict_policy(parsed(bad)).has_value()) << bad;
  }
  // Ask is a policy but not a decision: an answer to a conflict cannot be to ask again.
  EXPECT_FALSE(read_conflict_decision(parsed(R"("Ask")")).has_value());
  // The first 77 characters are exactly the expected text, so anything the message adds after the
  // list of names is left open.
  EXPECT_EQ(read_conflict_policy(parsed(R"("Maybe")")).error().substr(0, 77),
            "unknown variant `Maybe`, expected one of `Ask`, `Skip`, `Rename`, `Overwrite`");
}

TEST(TransferReaders, RequestRecordsInObjectAndArrayForm) {
  // The unknown key z is skipped, as in the transfer reference above.
  auto up = read_enqueue_upload_request(parsed(
      R"({"accountContextId":"a","bucket":"b","keyPrefix":"p/","sources":["g1","g2"],"onConflict":"Skip","overwriteConfirmed":false,"z":1})"));
  ASSERT_TRUE(up.has_value()) << up.error();
  EXPECT_EQ(up->sources, (std::vector<std::string>{"g1", "g2"}));
  EXPECT_EQ(up->on_conflict, ConflictPolicy::Skip);
  // In array form the position names the field: the keys are third, the policy sixth and the
  // overwrite flag seventh. The policy inside may use its object form.
  auto down = read_enqueue_download_request(parsed(R"(["a","b",["k"],[],"g",{"Rename":null},true])"));
  ASSERT_TRUE(down.has_value()) << down.error();
  EXPECT_EQ(down->keys, std::vector<std::string>{"k"});
  EXPECT_EQ(down->on_conflict, ConflictPolicy::Rename);
  EXPECT_TRUE(down->overwrite_confirmed);
  auto copy = read_enqueue_copy_request(
      parsed(R"({"copyPlanId":"cpl-1","onConflict":"Ask","overwriteConfirmed":false,"moveConfirmed":true})"));
  ASSERT_TRUE(copy.has_value());
  EXPECT_TRUE(copy->move_confirmed);
  // A null transferIds and an absent one, tried next, both read as no list, which is the one field
  // here that may be left out.
  auto resolve = read_resolve_conflict_request(parsed(
      R"({"transferId":"t","decision":"Skip","applyToAll":true,"transferIds":null,"overwriteConfirmed":false})"));
  ASSERT_TRUE(resolve.has_value());
  EXPECT_FALSE(resolve->transfer_ids.has_value());
  auto absent = read_resolve_conflict_request(
      parsed(R"({"transferId":"t","decision":"Skip","applyToAll":true,"overwriteConfirmed":false})"));
  ASSERT_TRUE(absent.has_value());
  EXPECT_FALSE(absent->transfer_ids.has_value());
  // In array form the list of ids sits fourth, before the overwrite flag.
  auto listed = read_resolve_conflict_request(parsed(R"(["t","Overwrite",true,["t","u"],true])"));
  ASSERT_TRUE(listed.has_value());
  EXPECT_EQ(listed->transfer_ids, (std::vector<std::string>{"t", "u"}));

  struct Bad {
    const char* what;
    std::string text;
  };
  // Each row breaks one rule in a request that is otherwise complete, so the refusal can be traced
  // to that rule. The short array lacks its last flag, and the bad policy differs from a good one
  // only in its lower-case first letter.
  const std::vector<Bad> refused = {
      {"upload: null prefix",
       R"({"accountContextId":"a","bucket":"b","keyPrefix":null,"sources":[],"onConflict":"Ask","overwriteConfirmed":false})"},
      {"upload: missing flag",
       R"({"accountContextId":"a","bucket":"b","keyPrefix":"","sources":[],"onConflict":"Ask"})"},
      {"upload: repeated key",
       R"({"accountContextId":"a","bucket":"b","bucket":"c","keyPrefix":"","sources":[],"onConflict":"Ask","overwriteConfirmed":false})"},
      {"upload: number source",
       R"({"accountContextId":"a","bucket":"b","keyPrefix":"","sources":[1],"onConflict":"Ask","overwriteConfirmed":false})"},
      {"download: short array", R"(["a","b",[],[],"g","Ask"])"},
      {"download: bad policy", R"(["a","b",[],[],"g","ask",false])"},
      {"copy: null plan", R"({"copyPlanId":null,"onConflict":"Ask","overwriteConfirmed":false,"moveConfirmed":false})"},
      {"resolve: Ask", R"({"transferId":"t","decision":"Ask","applyToAll":false,"overwriteConfirmed":false})"},
      {"resolve: ids not strings",
       R"({"transferId":"t","decision":"Skip","applyToAll":true,"transferIds":[1],"overwriteConfirmed":false})"},
  };
  for (const Bad& b : refused) {
    const json::Value v = parsed(b.text);
    // The start of the label picks the reader. A new row must begin with one of the four words
    // below, because a label matching none leaves this false and the row passes without being
    // read.
    bool read = false;
    const std::string_view what = b.what;
    if (what.starts_with("upload")) read = read_enqueue_upload_request(v).has_value();
    if (what.starts_with("download")) read = read_enqueue_download_request(v).has_value();
    if (what.starts_with("copy")) read = read_enqueue_copy_request(v).has_value();
    if (what.starts_with("resolve")) read = read_resolve_conflict_request(v).has_value();
    EXPECT_FALSE(read) << b.what;
  }
}

}  // namespace
}  // namespace qv::core::transfer
