/*
 * Reads minisign public keys and signatures from their text form and checks data against them with
 * libsodium's Ed25519. A signature tagged for prehashing is checked over a BLAKE2b-512 digest of
 * the data, which the start, update and finish hasher functions can build piece by piece; the
 * other tag signs the raw bytes. Every verification also checks the global signature, which covers
 * the signature bytes followed by the trusted comment.
 */
#include "lib/minisign.h"

#include <sodium.h>

#include <cstdio>
#include <cstring>
#include <vector>

#include "lib/base64.h"

namespace plumora {

namespace {

constexpr std::string_view UNTRUSTED_PREFIX = "untrusted comment: ";
constexpr std::string_view TRUSTED_PREFIX = "trusted comment: ";
// A decoded key is a two-byte algorithm tag, an eight-byte key id and a 32-byte Ed25519 key; a
// signature has the tag, the key id and a 64-byte signature.
constexpr size_t PUBLIC_KEY_BYTES = 2 + 8 + 32;
constexpr size_t SIGNATURE_BYTES = 2 + 8 + 64;

// Lines without their LF or CRLF ends; a final line end adds no empty line.
std::vector<std::string_view> split_lines(std::string_view text) {
  // "a\r\nb\n\n" gives "a" and "b": every trailing empty line is dropped, while empty lines
  // between others stay.
  std::vector<std::string_view> lines;
  while (!text.empty()) {
    size_t nl = text.find('\n');
    std::string_view line = text.substr(0, nl);
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    lines.push_back(line);
    if (nl == std::string_view::npos) break;
    text.remove_prefix(nl + 1);
  }
  while (!lines.empty() && lines.back().empty()) lines.pop_back();
  return lines;
}

std::string key_id_text(const MinisignKeyId& id) {
  // The id is read as a little-endian number, so its first byte gives the last two hex digits:
  // bytes 01 00 … 00 print as 0000000000000001.
  uint64_t value = 0;
  for (size_t i = 0; i < id.size(); ++i) value |= static_cast<uint64_t>(id[i]) << (8 * i);
  char buf[17];
  std::snprintf(buf, sizeof buf, "%016llX", static_cast<unsigned long long>(value));
  return buf;
}

bool sodium_ready() {
  // sodium_init returns 1 when already initialised, so only a negative result is a failure.
  return sodium_init() >= 0;
}

}  // namespace

Result<MinisignPublicKey> decode_minisign_public_key(std::string_view text) {
  auto lines = split_lines(text);
  // Exactly two lines must remain once trailing empty lines are dropped.
  if (lines.size() != 2 || !lines[0].starts_with(UNTRUSTED_PREFIX)) {
    return make_error(
        "invalid minisign public key: expected an untrusted comment line and a key line");
  }
  auto bytes = decode_base64(lines[1]);
  if (!bytes) return make_error("invalid minisign public key: " + bytes.error().text);
  if (bytes->size() != PUBLIC_KEY_BYTES) {
    return make_error("invalid minisign public key: the key line has the wrong length");
  }
  if (bytes->compare(0, 2, "Ed") != 0) {
    return make_error("invalid minisign public key: unsupported signature algorithm");
  }
  MinisignPublicKey key;
  std::memcpy(key.key_id.data(), bytes->data() + 2, 8);
  std::memcpy(key.key.data(), bytes->data() + 10, 32);
  return key;
}

Result<MinisignSignature> decode_minisign_signature(std::string_view text) {
  auto lines = split_lines(text);
  if (lines.size() != 4) {
    return make_error("invalid minisign signature: expected four lines, found " +
                      std::to_string(lines.size()));
  }
  if (!lines[0].starts_with(UNTRUSTED_PREFIX)) {
    return make_error("invalid minisign signature: the first line is not an untrusted comment");
  }
  if (!lines[2].starts_with(TRUSTED_PREFIX)) {
    return make_error("invalid minisign signature: the third line is not a trusted comment");
  }
  auto sig = decode_base64(lines[1]);
  if (!sig) return make_error("invalid minisign signature: " + sig.error().text);
  if (sig->size() != SIGNATURE_BYTES) {
    return make_error("invalid minisign signature: the signature line has the wrong length");
  }
  MinisignSignature out;
  // "ED" marks a signature over the BLAKE2b hash of the data, "Ed" one over the data itself.
  if (sig->compare(0, 2, "ED") == 0) {
    out.prehashed = true;
  } else if (sig->compare(0, 2, "Ed") == 0) {
    out.prehashed = false;
  } else {
    return make_error("invalid minisign signature: unsupported signature algorithm");
  }
  std::memcpy(out.key_id.data(), sig->data() + 2, 8);
  std::memcpy(out.signature.data(), sig->data() + 10, 64);
  // Kept without its prefix, since that text is what the global signature covers after the
  // signature bytes.
  out.trusted_comment = std::string(lines[2].substr(TRUSTED_PREFIX.size()));
  auto global = decode_base64(lines[3]);
  if (!global) return make_error("invalid minisign signature: " + global.error().text);
  if (global->size() != out.global_signature.size()) {
    return make_error("invalid minisign signature: the global signature has the wrong length");
  }
  std::memcpy(out.global_signature.data(), global->data(), global->size());
  return out;
}

struct MinisignHashState {
  crypto_generichash_state state;
};

// Call start once, update with each piece in order, then finish once; pieces may be of any size.
MinisignHasher start_minisign_hash() {
  (void)sodium_ready();  // picks the fast BLAKE2b; the plain one is used if that fails
  auto state = std::make_shared<MinisignHashState>();
  // No key and the largest output, 64 bytes, which the static_assert in verify_minisign ties to
  // MinisignDigest.
  crypto_generichash_init(&state->state, nullptr, 0, crypto_generichash_BYTES_MAX);
  return MinisignHasher{std::move(state)};
}

void update_minisign_hash(MinisignHasher& hasher, std::string_view piece) {
  crypto_generichash_update(&hasher.state->state,
                            reinterpret_cast<const unsigned char*>(piece.data()), piece.size());
}

MinisignDigest finish_minisign_hash(MinisignHasher& hasher) {
  MinisignDigest digest{};
  crypto_generichash_final(&hasher.state->state, digest.data(), digest.size());
  return digest;
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data) {
  // For a signature over the raw data the zeroed hash is passed on and never read.
  MinisignDigest hash{};
  // Not worth hashing for a signature that the key id check refuses anyway.
  if (signature.prehashed && signature.key_id == key.key_id) {
    MinisignHasher hasher = start_minisign_hash();
    update_minisign_hash(hasher, data);
    hash = finish_minisign_hash(hasher);
  }
  return verify_minisign(key, signature, data, hash);
}

Status verify_minisign(const MinisignPublicKey& key, const MinisignSignature& signature,
                       std::string_view data, const MinisignDigest& data_hash) {
  if (!sodium_ready()) return failure("signature verifier could not be initialised");
  // The key id check runs before any signature check, so a signature from another key fails with
  // both ids in the message.
  if (signature.key_id != key.key_id) {
    return failure("the signature was made with key " + key_id_text(signature.key_id) +
                   ", not with the public key " + key_id_text(key.key_id));
  }
  int rc;
  // When prehashed only data_hash is checked and data is not read, so the caller must pass the
  // hash of the same bytes.
  if (signature.prehashed) {
    static_assert(MinisignDigest{}.size() == crypto_generichash_BYTES_MAX);
    rc = crypto_sign_verify_detached(signature.signature.data(), data_hash.data(), data_hash.size(),
                                     key.key.data());
  } else {
    rc = crypto_sign_verify_detached(signature.signature.data(),
                                     reinterpret_cast<const unsigned char*>(data.data()),
                                     data.size(), key.key.data());
  }
  if (rc != 0) return failure("the signature does not match the data");

  // Checked only after the data signature passes; it ties the trusted comment to this signature,
  // so an edited comment fails.
  std::string global_input(reinterpret_cast<const char*>(signature.signature.data()),
                           signature.signature.size());
  global_input += signature.trusted_comment;
  rc = crypto_sign_verify_detached(signature.global_signature.data(),
                                   reinterpret_cast<const unsigned char*>(global_input.data()),
                                   global_input.size(), key.key.data());
  if (rc != 0) return failure("the trusted comment does not match its signature");
  return success();
}

}  // namespace plumora
