/*
 * Checks the path from key and signature texts to the decision to accept an update. Malformed
 * texts go to the two parsers alone, while `verify_update_signature` gets signatures made at run
 * time by `MinisignTestKey`, so every case has a real key pair behind it. Acceptance needs a
 * matching key id, a valid signature over the package, a valid signature over the trusted comment,
 * and a signed version equal to the announced one. Each refusal is compared with its full text,
 * which shows which of these checks stopped the update.
 */
#include "framework/update/update_signature.h"

#include <gtest/gtest.h>

#include "base/digest.h"
#include "framework/update/minisign_fixture.h"

namespace quenlix::framework {
namespace {

using test::MinisignTestKey;

const std::string kPackage = "MZ\x90\0 the installer bytes";

// Builds the whole expected message, so swapping the signed and the announced version would fail
// the comparison.
std::string mismatch_text(const std::string& signed_for, const std::string& announced) {
  return "The update was signed for version " + signed_for +
         " but the update endpoint announced version " + announced +
         ". The endpoint response may have been tampered with to force installing a different "
         "release.";
}

TEST(MinisignKey, TheBuildsKeySettingDecodesWithTheIdItsCommentNames) {
  // The default of QUENLIX_UPDATER_PUBKEY: its comment line ends in 06A499CCB4FC6C36.
  const auto key = parse_minisign_public_key(
      "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgMDZBNDk5Q0NCNEZDNkMzNgpSV1EyYlB5MHpK"
      "bWtCajNBdy8yV2dSVFBZT3VQRXJ1cmR6VnNnVnVoM1pvNm1WLzFNcC8rM0lkTgo=");
  ASSERT_TRUE(key) << key.error();
  EXPECT_EQ(key_id_text(key->key_id), "06A499CCB4FC6C36");
}

TEST(MinisignKey, MalformedKeysAreRefused) {
  const MinisignTestKey k;
  // A correct key line: 2 + 8 + 32 = 42 bytes, which Base64 turns into 56 characters without
  // padding. The cases below each depart from this form, and the extra "=" is wrong because no
  // padding is due.
  const std::string good_line = base64("Ed" + std::string(8, 'i') + std::string(32, 'k'));
  // The 31-byte key is one byte short, and "EX" has the right length but an unknown algorithm. The
  // last text is one character over the accepted maximum.
  const std::string cases[] = {
      "",
      "not base64!",
      base64("untrusted comment: only a comment\n"),
      base64("no comment line\n" + good_line + "\n"),
      base64("untrusted comment: x\n" + base64("Ed" + std::string(8, 'i') + std::string(31, 'k'))),
      base64("untrusted comment: x\n" + base64("EX" + std::string(8, 'i') + std::string(32, 'k'))),
      base64("untrusted comment: x\n" + good_line + "=\n"),
      std::string(kMaxPublicKeyText + 1, 'A'),
  };
  for (const auto& text : cases) {
    const auto key = parse_minisign_public_key(text);
    ASSERT_FALSE(key) << text;
    EXPECT_EQ(key.error(), "The updater's public key is not a minisign public key.");
  }
  // A well-formed key passes, so the refusals above cannot come from a parser that refuses
  // everything.
  EXPECT_TRUE(parse_minisign_public_key(k.pubkey()));
}

TEST(MinisignSignature, MalformedSignaturesAreRefusedBeforeAnyCheck) {
  const MinisignTestKey k;
  const std::string good = k.signature_file(kPackage, "version:0.2.0");
  // Rebuilds the four-line signature file with one line replaced and the others kept, so a refusal
  // can only be due to that line. Indexes: 0 untrusted comment, 1 signature, 2 trusted comment, 3
  // global signature.
  auto with_line = [&](int index, const std::string& line) {
    std::string out, rest = good;
    for (int i = 0; i < 4; ++i) {
      const auto end = rest.find('\n');
      out += (i == index ? line : rest.substr(0, end)) + "\n";
      rest = rest.substr(end + 1);
    }
    return base64(out);
  };
  // The second line without its newline. It encodes 2 + 8 + 64 = 74 bytes and so ends in one "=",
  // which means the "A" added below lands after the padding.
  const std::string sig_line =
      good.substr(good.find('\n') + 1, good.find('\n', good.find('\n') + 1) - good.find('\n') - 1);
  const std::string cases[] = {
      "",
      "@@@@",
      base64(good.substr(0, good.rfind('\n', good.size() - 2))),  // no global signature
      with_line(0, "a comment without its label"),
      with_line(1, base64("Ex" + std::string(72, 's'))),
      with_line(1, base64("ED" + std::string(71, 's'))),
      with_line(1, sig_line + "A"),
      with_line(2, "trusted comment:version:0.2.0"),
      with_line(3, base64(std::string(63, 'g'))),
      std::string(kMaxSignatureText + 1, 'A'),
  };
  for (const auto& text : cases) {
    const auto sig = parse_minisign_signature(text);
    ASSERT_FALSE(sig) << text;
    EXPECT_EQ(sig.error(), "The update's signature is not a minisign signature.");
  }
}

TEST(MinisignSignature, CrLfLinesAndABrokenUpBase64TextAreRead) {
  const MinisignTestKey k;
  std::string file = k.signature_file(kPackage, "version:0.2.0");
  // The search resumes two characters on, past the inserted "\r" and the "\n" it pushed along;
  // resuming one on would find the same newline forever.
  for (std::size_t at = file.find('\n'); at != std::string::npos; at = file.find('\n', at + 2)) {
    file.insert(at, "\r");
  }
  std::string text = base64(file);
  text.insert(40, "\n");
  // The global signature was made over the comment without "\r", so this passes only if the line
  // ending is stripped before the check.
  EXPECT_TRUE(verify_update_signature(k.pubkey(), text, kPackage, "0.2.0"));
}

TEST(UpdateSignature, ChecksTheKeyTheDataTheCommentAndTheSignedVersion) {
  const MinisignTestKey k;
  const MinisignTestKey other;
  // Shares the key id of `k` but not its key pair, so it gets past the id comparison and must fail
  // on the signature itself.
  const MinisignTestKey impostor = MinisignTestKey::impostor_of(k);
  std::string forged_comment = k.signature_file(kPackage, "version:0.1.0");
  // Both versions have 13 characters and the signature lines stay untouched. The package signature
  // still matches and the edited version equals the announced one, leaving the global signature as
  // the only check that can refuse it.
  forged_comment.replace(forged_comment.find("version:0.1.0"), 13, "version:0.2.0");

  // Versions must agree in build metadata too: `0.2.0+b1` is refused for `0.2.0+b2`, although
  // precedence ignores that part. A leading "v" makes no difference. `myversion:0.2.0` counts as
  // no version, since a field has to begin with `version:`.
  const struct {
    const char* name;
    std::string signature;
    std::string data;
    std::string announced;
    std::string error;  // empty: accepted
  } cases[] = {
      {"prehashed", k.sign_for(kPackage, "0.2.0"), kPackage, "0.2.0", ""},
      {"legacy", k.sign(kPackage, "version:0.2.0", false), kPackage, "0.2.0", ""},
      {"empty package", k.sign_for("", "0.2.0"), "", "0.2.0", ""},
      {"a tag's v", k.sign_for(kPackage, "v0.2.0"), kPackage, "0.2.0", ""},
      {"fields in any order", k.sign(kPackage, "version:0.2.0 file:x"), kPackage, "0.2.0", ""},
      {"changed package", k.sign_for(kPackage, "0.2.0"), kPackage + "!", "0.2.0",
       "The update's signature does not match the downloaded package."},
      {"legacy, changed package", k.sign(kPackage, "version:0.2.0", false), "x", "0.2.0",
       "The update's signature does not match the downloaded package."},
      {"another key", other.sign_for(kPackage, "0.2.0"), kPackage, "0.2.0",
       "The update was signed with the key " + other.id_hex() +
           ", not with this application's key " + k.id_hex() + "."},
      {"another key under our id", impostor.sign_for(kPackage, "0.2.0"), kPackage, "0.2.0",
       "The update's signature does not match the downloaded package."},
      {"changed trusted comment", base64(forged_comment), kPackage, "0.2.0",
       "The update's signature does not match its trusted comment."},
      {"older version", k.sign_for(kPackage, "0.1.0"), kPackage, "0.2.0",
       mismatch_text("0.1.0", "0.2.0")},
      {"other build", k.sign_for(kPackage, "0.2.0+b1"), kPackage, "0.2.0+b2",
       mismatch_text("0.2.0+b1", "0.2.0+b2")},
      {"no semantic version", k.sign_for(kPackage, "latest"), kPackage, "0.2.0",
       mismatch_text("latest", "0.2.0")},
      {"no version", k.sign(kPackage, "timestamp:1767225600\tfile:package"), kPackage, "0.2.0",
       "The update's signature does not name the version it was signed for."},
      {"a version only in passing", k.sign(kPackage, "myversion:0.2.0"), kPackage, "0.2.0",
       "The update's signature does not name the version it was signed for."},
  };
  for (const auto& c : cases) {
    const Status checked = verify_update_signature(k.pubkey(), c.signature, c.data, c.announced);
    if (c.error.empty()) {
      EXPECT_TRUE(checked) << c.name << ": " << checked.error();
    } else {
      ASSERT_FALSE(checked) << c.name;
      EXPECT_EQ(checked.error(), c.error) << c.name;
    }
  }
}

// Fields are separated by tabs or spaces. An empty `version:` field gives an empty text, which
// stays distinct from no field at all.
TEST(UpdateSignature, TheFirstVersionFieldCounts) {
  EXPECT_EQ(signed_version("timestamp:1\tversion:1.0.0 version:2.0.0"), "1.0.0");
  EXPECT_EQ(signed_version("version:"), "");
  EXPECT_EQ(signed_version("  \t "), std::nullopt);
}

}  // namespace
}  // namespace quenlix::framework
