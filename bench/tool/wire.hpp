// What the load tool sends on a benchmark connection. The first 16 bytes tell
// the server what the client will do, so one server port serves every
// workload and every peer in front of it:
//   bytes 0..3   magic "QRB1"
//   byte  4      mode: 'U' upload, 'E' echo, 'S' stream echo
//   bytes 5..7   zero
//   bytes 8..15  upload: total payload bytes (u64)
//                echo:   request size (u32), response size (u32)
//                stream echo: zero
// An upload is followed by its payload (the pattern from offset 0); when the
// server has seen all of it, it answers with an UploadResult. An echo
// connection carries requests of the announced size; every request gets one
// response of the announced size whose first 8 bytes repeat the request's
// first 8 (the client's sequence number), so crossed or stale answers show.
// A stream echo connection gets every byte back as it comes, no framing; the
// server reads no more while it cannot write, so a fast sender is held back
// by TCP flow control instead of by the server's memory.
// All integers are in host order: both ends run on the same machine.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <vector>

namespace qr::bench {

constexpr size_t kHeaderSize = 16;
constexpr size_t kTagSize = 8;
constexpr uint64_t kNoMismatch = ~uint64_t{0};

enum class Mode : uint8_t { kUpload = 'U', kEcho = 'E', kStream = 'S' };

struct Header {
  Mode mode = Mode::kEcho;
  uint64_t uploadBytes = 0;
  uint32_t requestSize = 0;
  uint32_t responseSize = 0;
};

// The server's answer to a complete upload: how many payload bytes matched
// the pattern, and the offset of the first byte that did not (kNoMismatch
// when all did).
struct UploadResult {
  uint64_t matched = 0;
  uint64_t firstMismatch = kNoMismatch;
};
constexpr size_t kUploadResultSize = 16;

inline void encodeHeader(const Header& h, uint8_t* out) {
  std::memset(out, 0, kHeaderSize);
  std::memcpy(out, "QRB1", 4);
  out[4] = static_cast<uint8_t>(h.mode);
  if (h.mode == Mode::kUpload) {
    std::memcpy(out + 8, &h.uploadBytes, 8);
  } else {
    std::memcpy(out + 8, &h.requestSize, 4);
    std::memcpy(out + 12, &h.responseSize, 4);
  }
}

// The first message of an echo connection: the header announcing the sizes,
// then the request's filler bytes.
inline std::vector<uint8_t> firstEchoMessage(uint32_t requestSize, uint32_t responseSize) {
  Header h;
  h.mode = Mode::kEcho;
  h.requestSize = requestSize;
  h.responseSize = responseSize;
  std::vector<uint8_t> message(kHeaderSize + requestSize, 'q');
  encodeHeader(h, message.data());
  return message;
}

// False when the bytes are not a header this tool wrote, or when an echo
// header announces messages too short to carry the sequence number.
inline bool decodeHeader(const uint8_t* in, Header* h) {
  if (std::memcmp(in, "QRB1", 4) != 0) return false;
  h->mode = static_cast<Mode>(in[4]);
  if (h->mode == Mode::kUpload) {
    std::memcpy(&h->uploadBytes, in + 8, 8);
    return true;
  }
  if (h->mode == Mode::kStream) return true;
  if (h->mode != Mode::kEcho) return false;
  std::memcpy(&h->requestSize, in + 8, 4);
  std::memcpy(&h->responseSize, in + 12, 4);
  return h->requestSize >= kTagSize && h->responseSize >= kTagSize;
}

inline void encodeResult(const UploadResult& r, uint8_t* out) {
  std::memcpy(out, &r.matched, 8);
  std::memcpy(out + 8, &r.firstMismatch, 8);
}

inline UploadResult decodeResult(const uint8_t* in) {
  UploadResult r;
  std::memcpy(&r.matched, in, 8);
  std::memcpy(&r.firstMismatch, in + 8, 8);
  return r;
}

}  // namespace qr::bench
