// Minisign public keys and signatures, decoded from the texts of their files and verified with
// libsodium (Ed25519; BLAKE2b-512 for prehashed signatures).
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "lib/result.h"

namespace plumora {

using MinisignKeyId = std::array<uint8_t, 8>;

struct MinisignPublicKey {
  MinisignKeyId key_id{};
  std::array<uint8_t, 32> key{};
};

struct MinisignSignature {
  bool prehashed = false;  // "ED": over the BLAKE2b-512 hash; "Ed": over the data itself
  MinisignKeyId key_id{};
  std::array<uint8_t, 64> signature{};
  std::string trusted_comment;  // the text after "trusted comment: "
  std::array<uint8_t, 64> global_signature{};
};

// The text of a public-key file: an "untrusted comment: " line, then the base64 key line.
Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text);

// The text of a signature file: untrusted comment, signature, "trusted comment: " line and
// global signature, with LF or CRLF line ends.
Result<MinisignSignature> decode_minisign_signature(std::string_view text);

// Key id, then the signature over the data, then the global signature over the signature and
// the trusted comment.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data);

// The BLAKE2b-512 hash that a prehashed signature covers, taken piece by piece, so that a
// download hashed as it arrives is not read a second time to be checked.
using MinisignDigest = std::array<uint8_t, 64>;
struct MinisignHashState;  // libsodium's
struct MinisignHasher {
  std::shared_ptr<MinisignHashState> state;
};
MinisignHasher start_minisign_hash();
void update_minisign_hash(MinisignHasher& hasher, std::string_view piece);
MinisignDigest finish_minisign_hash(MinisignHasher& hasher);

// As above, with data_hash the BLAKE2b-512 hash of exactly data: a prehashed signature is
// checked against it, a legacy one over data itself.
Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data, const MinisignDigest& data_hash);

}  // namespace plumora
