#include "relay/state/ingest_ids.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstdlib>
#include <cstring>

#include <openssl/evp.h>
#include <openssl/hmac.h>
#include <openssl/rand.h>

namespace quorvane::relay {
namespace {

constexpr std::size_t ingestIdLength = 26;

// RFC 4648 base32 in lower case: every character is unreserved in a URL, and no two
// can be mistaken for each other when read aloud.
std::string base32(const unsigned char* bytes, std::size_t count, std::size_t length) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  unsigned buffer = 0;
  int bits = 0;
  for (std::size_t i = 0; i < count && out.size() < length; ++i) {
    buffer = (buffer << 8) | bytes[i];
    bits += 8;
    while (bits >= 5 && out.size() < length) {
      out += alphabet[(buffer >> (bits - 5)) & 31];
      bits -= 5;
    }
  }
  return out;
}

class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

Result<std::string> loadRelayKey(const std::string& path) {
  auto fail = [&](const std::string& why) { return Error{"key file " + path + ": " + why}; };
  FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOCTTY | O_NONBLOCK));
  if (file.get() < 0) return fail(std::strerror(errno));
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) return fail(std::strerror(errno));
  if (!S_ISREG(status.st_mode)) return fail("not a regular file");
  if ((status.st_mode & (S_IRWXG | S_IRWXO)) != 0)
    return fail("readable or writable by others than its owner; chmod 600 it");
  std::string key;
  std::array<char, 1024> piece{};
  for (;;) {
    ssize_t got = ::read(file.get(), piece.data(), piece.size());
    if (got < 0 && errno == EINTR) continue;
    if (got < 0) return fail(std::strerror(errno));
    if (got == 0) break;
    key.append(piece.data(), static_cast<std::size_t>(got));
    if (key.size() > relayKeyMaximum) return fail("longer than " + std::to_string(relayKeyMaximum) + " bytes");
  }
  if (key.size() < relayKeyMinimum)
    return fail("shorter than " + std::to_string(relayKeyMinimum) + " bytes; make one with: (umask 077; head -c 32 " +
                "/dev/urandom > " + path + ")");
  return key;
}

std::string ingestIdOf(const IngestIds& ids, std::string_view endpointId) {
  if (!ids.key) return std::string(endpointId);
  std::array<unsigned char, EVP_MAX_MD_SIZE> digest{};
  unsigned length = 0;
  HMAC(EVP_sha256(), ids.key->data(), static_cast<int>(ids.key->size()),
       reinterpret_cast<const unsigned char*>(endpointId.data()), endpointId.size(), digest.data(), &length);
  return base32(digest.data(), length, ingestIdLength);
}

std::string rememberEndpoint(IngestIds& ids, const std::string& endpointId) {
  std::string ingestId = ingestIdOf(ids, endpointId);
  if (!ids.key || endpointId.size() > endpointIdMaximum) return ingestId;
  std::lock_guard held(ids.guard);
  if (ids.recent.emplace(ingestId, endpointId).second) {
    ids.recentOrder.push_back(ingestId);
    if (ids.recentOrder.size() > recentEndpoints) {
      ids.recent.erase(ids.recentOrder.front());
      ids.recentOrder.pop_front();
    }
  }
  return ingestId;
}

std::string newEndpointId() {
  static constexpr char alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";
  std::array<unsigned char, 22> random{};
  // A failing generator must not hand out a guessable id.
  if (RAND_bytes(random.data(), static_cast<int>(random.size())) != 1) std::abort();
  std::string id;
  for (unsigned char byte : random) id += alphabet[byte & 63];
  return id;
}

std::optional<std::string> recentEndpoint(const IngestIds& ids, const std::string& ingestId) {
  if (!ids.key) return ingestId;
  std::lock_guard held(ids.guard);
  auto found = ids.recent.find(ingestId);
  if (found == ids.recent.end()) return std::nullopt;
  return found->second;
}

}  // namespace quorvane::relay
