// The minisign reader and check: files made in the test, the built-in key, and the signing tool.
#include "core/update/minisign.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "core/text/base64.hpp"
#include "core/update/blake2b.hpp"
#include "core/update/builtin_settings.hpp"
#include "tests/core/update/test_signer.hpp"
#include "tests/support/run_program.hpp"
#include "tests/support/temp_folder.hpp"

namespace quarvel::update {
namespace {

using testing::TestSigner;

const std::string package = "launcher package bytes\n";
// The trusted comment expected by default. The refusal cases vary its version number.
const std::string comment = "quarvel-launcher 1.3.3";

std::string hex(const Blake2b512Digest& d) {
  std::string out;
  for (const auto b : d)
    out += fmt::format("{:02x}", b);
  return out;
}

// Runs the whole path from texts to verdict: the key setting is decoded first, then the signature
// file, and the first failure is handed on with its own message. The data goes in as its BLAKE2b
// digest, which is what the signature check takes, so the cases can pass plain bytes.
Status check(const TestSigner& key, const std::string& signature_file, std::string_view data,
             std::string_view expected_comment = comment) {
  auto k = parse_public_key_setting(key.pubkey_setting());
  if (!k)
    return fail(std::move(k.error()));
  auto s = parse_signature_file(signature_file);
  if (!s)
    return fail(std::move(s.error()));
  return verify_signature(*k, *s, blake2b512(data), expected_comment);
}

// The signature file with its trusted comment line replaced (the global signature kept).
std::string with_comment(std::string file, const std::string& new_comment) {
  // The search text is 18 characters long, so the position lands on the first character of the
  // comment. The line feed in front keeps it from matching inside the untrusted comment line. The
  // file must hold such a line, as the result of the search is used directly.
  const auto at = file.find("\ntrusted comment: ") + 18;
  file.replace(at, file.find('\n', at) - at, new_comment);
  return file;
}

TEST(Blake2b512, KnownAnswerAndPieces) {
  EXPECT_EQ(hex(blake2b512("abc")),
            "ba80a53f981c4d0d6a2797b69f12f6e94c212f14685ac4b74b12bb6fdbffa2d17d87c5392aab792dc252"
            "d5de4533cc9518d38aa8dbf1925ab92386edd4009923");
  Blake2b512 h;
  h.update("a");
  // An empty piece between two others must leave the digest as it is.
  h.update("");
  h.update("bc");
  EXPECT_EQ(h.finish(), blake2b512("abc"));
}

TEST(Minisign, GoodSignatureVerifies) {
  TestSigner key;
  // The setting is the Base64 of the whole key file, comment line included, and not of the bare
  // key. At 152 characters that is 38 groups, thus 112 to 114 bytes.
  EXPECT_EQ(key.pubkey_setting().size(), 152u);
  const auto ok = check(key, key.sign(package, comment), package);
  // The streamed part runs only if the check fails, so the error is not read from a successful
  // result.
  EXPECT_TRUE(ok) << ok.error().full_text();
}

TEST(Minisign, EveryBrokenPartIsRefused) {
  TestSigner key;
  TestSigner other;
  // Has its own key pair under the id of the first, so the comparison of ids lets it through and
  // the signature itself has to refuse it.
  TestSigner same_id(key.key_id());
  const std::string good = key.sign(package, comment);
  std::string flipped = package;
  // Changes one bit and keeps the length: the n in "launcher" becomes an o.
  flipped[3] ^= 0x01;
  struct Case {
    const char* name;
    std::string signature;
    std::string data;
    std::string expected_comment;
    const char* error;
  };
  // The tampered case expects the tampered comment, otherwise the text comparison could refuse it
  // before the global signature is tried. The 1.3.3 and 1.3.30 pairs run both ways, so a match on
  // a common beginning is not enough.
  const std::vector<Case> cases = {
      {"a flipped byte", good, flipped, comment, "signature: does not verify"},
      {"another key with the same id", same_id.sign(package, comment), package, comment,
       "signature: does not verify"},
      {"another key id", other.sign(package, comment), package, comment,
       "signature: made with key "},
      {"a tampered trusted comment", with_comment(good, "quarvel-launcher 1.3.4"), package,
       "quarvel-launcher 1.3.4", "signature: the trusted comment does not verify"},
      {"another version's comment", key.sign(package, "quarvel-launcher 1.3.4"), package, comment,
       "signature: trusted comment \"quarvel-launcher 1.3.4\", expected"},
      {"a longer version", key.sign(package, "quarvel-launcher 1.3.30"), package, comment,
       "signature: trusted comment \"quarvel-launcher 1.3.30\""},
      {"a shorter version", key.sign(package, "quarvel-launcher 1.3.3"), package,
       "quarvel-launcher 1.3.30", "signature: trusted comment \"quarvel-launcher 1.3.3\""},
      {"a comment with more after it", key.sign(package, comment + " "), package, comment,
       "signature: trusted comment"},
      {"the whole-file form", key.sign_whole_file(package, comment), package, comment,
       "signature: the whole-file algorithm is refused"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto result = check(key, c.signature, c.data, c.expected_comment);
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().kind(), ErrorKind::invalid);
    // Compared by its beginning, because some messages go on with details such as the key id,
    // which differs from run to run.
    EXPECT_TRUE(result.error().message().starts_with(c.error)) << result.error().full_text();
  }
}

TEST(Minisign, MalformedFilesAreRefused) {
  TestSigner key;
  const std::string good = key.sign(package, comment);
  // Cuts the good file into lines without their line feeds. Text after the last line feed would be
  // dropped, so the size check below also guards the indexes used for the broken files.
  const auto lines = [&] {
    std::vector<std::string> out;
    std::size_t start = 0;
    for (auto end = good.find('\n'); end != std::string::npos; end = good.find('\n', start)) {
      out.push_back(good.substr(start, end - start));
      start = end + 1;
    }
    return out;
  }();
  ASSERT_EQ(lines.size(), 4u);
  // Most entries alter one thing in an otherwise good file. Dropping four characters removes one
  // whole Base64 group, so the line still decodes but is three bytes short. The entry beginning
  // with XX decodes to 74 bytes, the right size, so the algorithm mark is what has to be refused.
  const std::vector<std::string> bad = {
      "",
      lines[0] + "\n" + lines[1] + "\n" + lines[2] + "\n",
      good + "extra\n",
      "comment: x\n" + lines[1] + "\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + "\n" + lines[0] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1] + " \n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + lines[1].substr(4) + "\n" + lines[2] + "\n" + lines[3] + "\n",
      lines[0] + "\n" + text::base64_encode("XX" + std::string(72, 'a')) + "\n" + lines[2] + "\n" +
          lines[3] + "\n",
      std::string(9000, 'a'),
  };
  for (std::size_t i = 0; i < bad.size(); ++i) {
    SCOPED_TRACE(i);
    EXPECT_FALSE(parse_signature_file(bad[i]));
  }
  // The same file unaltered must read, which shows that the refusals above come from the changes.
  EXPECT_TRUE(parse_signature_file(good));
  // One more character makes 153, no multiple of four, so the Base64 is refused. The next text
  // decodes well but has no key line.
  EXPECT_FALSE(parse_public_key_setting(key.pubkey_setting() + "="));
  EXPECT_FALSE(parse_public_key_setting(text::base64_encode("untrusted comment: x\n")));
  EXPECT_FALSE(parse_public_key_file("untrusted comment: x\n" +
                                     text::base64_encode("Xd" + std::string(40, 'k')) + "\n"));
}

// A broken built-in key would end every update silently, so the default build's key must read.
TEST(Minisign, TheBuiltInKeyReads) {
  const auto settings = builtin_updater_settings();
  EXPECT_EQ(settings.pubkey.size(), 152u);
  const auto key = parse_public_key_setting(settings.pubkey);
  EXPECT_TRUE(key) << key.error().full_text();
}

// The signing tool itself: its key and signature read and verify here, and it accepts ours.
TEST(Minisign, AgreesWithTheSigningTool) {
  testing::TempFolder tmp;
  // A machine without the tool skips the test instead of failing it.
  if (testing::run_program({"minisign", "-v"}) != 0)
    GTEST_SKIP() << "minisign is not installed";
  const auto pub = (tmp / "key.pub").string();
  const auto sec = (tmp / "key.sec").string();
  const auto file = (tmp / "quarvel-launcher").string();
  testing::write_text(file, package);
  // The -W option makes a key without a password, so the tool does not stop to ask for one.
  ASSERT_EQ(testing::run_program({"minisign", "-G", "-W", "-p", pub, "-s", sec}), 0);
  ASSERT_EQ(testing::run_program({"minisign", "-S", "-s", sec, "-m", file, "-t", comment}), 0);
  // The tool writes a plain key file, so it is encoded once more to take the form of the setting.
  const auto key = parse_public_key_setting(text::base64_encode(testing::read_text(pub)));
  ASSERT_TRUE(key) << key.error().full_text();
  const auto signature = parse_signature_file(testing::read_text(file + ".minisig"));
  ASSERT_TRUE(signature) << signature.error().full_text();
  const auto ok = verify_signature(*key, *signature, blake2b512(package), comment);
  EXPECT_TRUE(ok) << ok.error().full_text();
  EXPECT_FALSE(verify_signature(*key, *signature, blake2b512(package + "x"), comment));

  TestSigner ours;
  testing::write_text(tmp / "ours.pub", ours.public_key_file());
  // Replaces the signature the tool wrote, which has been read by now. The name must stay, because
  // the tool looks for the file name with .minisig added when it verifies.
  testing::write_text(file + ".minisig", ours.sign(package, comment));
  EXPECT_EQ(
      testing::run_program({"minisign", "-V", "-q", "-p", (tmp / "ours.pub").string(), "-m", file}),
      0);
}

}  // namespace
}  // namespace quarvel::update
