/*
 * Signs small payloads with freshly made minisign keys and checks what the verifier accepts, and
 * which message it gives when it refuses. Verification takes the public key text, the data and the
 * signature text, and the tests alter one of these at a time. Altered signatures are made by
 * decoding the base64 text to its lines, editing them and encoding them again. Failures fall into
 * two groups with separate messages: text that cannot be decoded, and well-formed text that does
 * not match.
 */
#include "core/updater/verify/signature.hpp"

#include <gtest/gtest.h>

#include "platform/crypto/encoding.hpp"
#include "tests/support/update_fixtures.hpp"

namespace qv::core::updater {
namespace {

namespace fx = qv::test::update;

// Both keys are made once for the suite and shared through static pointers, so tests must treat
// them as read-only. The directory has to exist before the keys and stay until the last test,
// because signing is given its path as well.
class Signatures : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    dir_ = new fx::TempDir();
    key_ = new fx::Key(fx::make_key(dir_->path, "a"));
    other_ = new fx::Key(fx::make_key(dir_->path, "b"));
  }
  static void TearDownTestSuite() {
    delete key_;
    delete other_;
    delete dir_;
  }
  static inline fx::TempDir* dir_ = nullptr;
  static inline fx::Key* key_ = nullptr;
  static inline fx::Key* other_ = nullptr;
};

TEST_F(Signatures, PrehashedAndLegacySignaturesOfTheKeyPass) {
  const std::string data = "the package bytes\n";
  for (bool legacy : {false, true}) {
    const std::string sig = fx::sign(*key_, dir_->path, data, "timestamp:1\tfile:Quorvane_1.5.0_amd64", legacy);
    auto ok = verify_update_signature(key_->text(), data, sig);
    ASSERT_TRUE(ok) << ok.error();
    // The legacy flag selects the older form that signs the data itself; the default form signs a
    // hash of it. The verifier has to report which one it met.
    EXPECT_EQ(ok->prehashed(), !legacy);
    EXPECT_EQ(ok->trusted_comment, "timestamp:1\tfile:Quorvane_1.5.0_amd64");
    // Split over lines and indented: the same text.
    std::string spread;
    // Cuts the base64 into pieces of ten characters, each with a space and tab before it and a
    // CRLF after it, so white space falls inside base64 groups as well as between them.
    for (std::size_t i = 0; i < sig.size(); i += 10) spread += " \t" + sig.substr(i, 10) + "\r\n";
    EXPECT_TRUE(verify_update_signature(key_->text(), data, spread));
  }
}

TEST_F(Signatures, RefusesOtherKeysChangedBytesAndChangedComments) {
  const std::string data = "manifest";
  const std::string sig = fx::sign(*key_, dir_->path, data, "file:x");
  const std::string mismatch = "The signature does not match the downloaded bytes.";
  // A different public key, one extra byte of data and a signature made by the other key give one
  // and the same message, so callers cannot tell these cases apart by text.
  EXPECT_EQ(verify_update_signature(other_->text(), data, sig).error(), mismatch);
  EXPECT_EQ(verify_update_signature(key_->text(), data + "\n", sig).error(), mismatch);
  EXPECT_EQ(verify_update_signature(key_->text(), data, fx::sign(*other_, dir_->path, data, "file:x")).error(),
            mismatch);
  // A changed trusted comment fails the global signature.
  std::string file = *decode_base64_text(sig, "signature");
  // The replacement has the same length and leaves the file well formed. The signature over the
  // data still matches, so the refusal can come only from the second signature, which covers the
  // comment.
  file.replace(file.find("file:x"), 6, "file:y");
  EXPECT_EQ(verify_update_signature(key_->text(), data, crypto::base64_encode(file)).error(), mismatch);
}

TEST_F(Signatures, KeyAndSignatureTextsAreDecodedInOrder) {
  const std::string data = "d";
  const std::string sig = fx::sign(*key_, dir_->path, data, "file:x");
  const std::string key_file = key_->public_file;
  const std::size_t nl = key_file.find('\n');
  const std::string comment = key_file.substr(0, nl);
  // The public key file is a comment line followed by the key line. This takes the text between
  // the first and second line feeds, without either of them.
  const std::string key_line = key_file.substr(nl + 1, key_file.find('\n', nl + 1) - nl - 1);
  struct Case {
    std::string key_text;
    std::string sig_text;
    std::string expected;  // empty: passes
  };
  // The stages show in the messages: base64 first, then UTF-8, then the minisign layout. Blank
  // lines after the key are tolerated, but swapping its two lines is not. "QQ=" lacks one padding
  // character. The bytes ff fe cannot occur in UTF-8, and c3 followed by "(" is a broken two-byte
  // sequence.
  const std::vector<Case> cases = {
      {crypto::base64_encode(key_file + "\n\n   \n \t\n"), sig, ""},
      {crypto::base64_encode(key_line + "\n" + comment + "\n"), sig,
       "The updater public key is not a valid minisign key."},
      {crypto::base64_encode("\n  \n\n"), sig, "The updater public key is empty."},
      {"not base64!", sig, "The updater public key is not valid base64."},
      {"QQ=", sig, "The updater public key is not valid base64."},
      {"QR==", sig, "The updater public key is not valid base64."},  // non-zero trailing bits
      {crypto::base64_encode("\xff\xfe"), sig, "The updater public key is not valid text."},
      {key_->text(), "%%%", "The updater signature is not valid base64."},
      {key_->text(), crypto::base64_encode("\xc3("), "The updater signature is not valid text."},
      {key_->text(), crypto::base64_encode("one line only\n"), "The signature is not a valid minisign signature."},
  };
  for (const Case& c : cases) {
    auto r = verify_update_signature(c.key_text, data, c.sig_text);
    if (c.expected.empty()) {
      EXPECT_TRUE(r) << r.error();
    } else {
      // Stops here if the text was accepted, because there is then no error to read on the next
      // line.
      ASSERT_FALSE(r) << c.expected;
      EXPECT_EQ(r.error(), c.expected);
    }
  }
}

TEST_F(Signatures, SignatureFileFormIsDecidedOnce) {
  const std::string data = "d";
  std::string file = *decode_base64_text(fx::sign(*key_, dir_->path, data, "file:x"), "signature");
  // Splits the decoded file at line feeds into a vector, which the cases below copy before editing
  // so that each starts from the valid signature.
  auto lines = [&] {
    std::vector<std::string> out;
    std::istringstream in(file);
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }();
  ASSERT_GE(lines.size(), 4u);
  // Joins the lines with line feeds, swaps the final one for the given tail and encodes the
  // result. An empty tail therefore yields a file without a closing line feed.
  auto with = [&](std::vector<std::string> ls, std::string tail = "\n") {
    std::string out;
    for (auto& l : ls) out += l + "\n";
    return crypto::base64_encode(out.substr(0, out.size() - 1) + tail);
  };
  // Line 1 may be any text; lines after the fourth are ignored; no final line feed is needed.
  auto l = lines;
  l[0] = "anything at all";
  l.push_back("trailing garbage");
  EXPECT_TRUE(verify_update_signature(key_->text(), data, with(l)));
  EXPECT_TRUE(verify_update_signature(key_->text(), data, with(lines, "")));
  // Lines that went through a line-ending conversion once or twice: every carriage return at
  // a line's end goes, as the minisign tool reads them; the comment is the signed one.
  for (const std::string ending : {"\r\n", "\r\r\n", "\r\r\r\n"}) {
    SCOPED_TRACE(ending.size());
    std::string converted;
    for (const auto& line : lines) converted += line + ending;
    auto ok = verify_update_signature(key_->text(), data, crypto::base64_encode(converted));
    ASSERT_TRUE(ok) << ok.error();
    EXPECT_EQ(ok->trusted_comment, "file:x");
    // The global signature still covers the comment.
    converted.replace(converted.find("file:x"), 6, "file:y");
    EXPECT_EQ(verify_update_signature(key_->text(), data, crypto::base64_encode(converted)).error(),
              "The signature does not match the downloaded bytes.");
  }
  // An unknown algorithm tag is a decoding failure.
  auto sig_bytes = *crypto::base64_decode(lines[1]);
  // The decoded second line starts with a two-byte algorithm tag. Changing its second byte leaves
  // the length and the base64 valid, so the tag alone causes the refusal.
  sig_bytes[1] = 'X';
  l = lines;
  l[1] = crypto::base64_encode(sig_bytes);
  EXPECT_EQ(verify_update_signature(key_->text(), data, with(l)).error(),
            "The signature is not a valid minisign signature.");
  // The third line must be the trusted comment.
  l = lines;
  l[2] = "untrusted: x";
  // Calls the decoder without key or data, which shows that the layout is checked before any
  // verification.
  EXPECT_EQ(decode_update_signature(with(l)).error(), "The signature is not a valid minisign signature.");
}

}  // namespace
}  // namespace qv::core::updater
