// VESKVAR as a successor receives it (any bytes) and the adoption plan made
// from it. A decoded table must survive encoding and decoding unchanged; a
// refused text must leave the caller's table alone; the plan must hold one
// step per inherited entry, in order, adopting exactly the entries whose
// directive has the same Network and Address and whose Fd is below 2^63.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "daemon/adopt.hpp"
#include "daemon/veskvar.hpp"
#include "fuzz/check.hpp"
#include "fuzz/same_directives.hpp"

namespace {

enum class Variant { kSame, kOtherAddress, kOtherNetwork, kAbsent };

// Which directive the successor has for an inherited entry, varied by the
// entry's own bytes so that each input exercises several variants.
Variant variantFor(const std::string& name, const qr::Server& record) {
  uint64_t h = 1469598103934665603u;  // FNV-1a
  for (unsigned char c : name + record.Address) h = (h ^ c) * 1099511628211u;
  return static_cast<Variant>(h % 4);
}

// The successor's own directives for inherited, plus one of its own.
qr::DirectiveMap successorDirectives(const qr::DirectiveMap& inherited) {
  qr::DirectiveMap directives;
  for (const auto& [name, record] : inherited) {
    qr::Server own = record;
    own.Chmod = ~record.Chmod;  // neither Chmod nor Fd may sway the plan
    own.Fd = record.Fd ^ 1;
    switch (variantFor(name, record)) {
      case Variant::kSame:
        break;
      case Variant::kOtherAddress:
        own.Address += ":0";
        break;
      case Variant::kOtherNetwork:
        own.Network = own.Network == "unix" ? "tcp" : "unix";
        break;
      case Variant::kAbsent:
        continue;
    }
    directives[name] = own;
  }
  directives["\x01successor only"] = qr::Server{.Network = "tcp", .Address = ":1"};
  return directives;
}

void checkPlan(const qr::DirectiveMap& inherited) {
  const qr::DirectiveMap directives = successorDirectives(inherited);
  const std::vector<qr::AdoptStep> plan = qr::planAdoption(inherited, directives);
  FUZZ_CHECK(plan.size() == inherited.size());
  auto step = plan.begin();
  for (const auto& [name, record] : inherited) {
    FUZZ_CHECK(step->name == name && qr::fuzz::sameRecord(step->record, record));
    qr::AdoptAction expected = qr::AdoptAction::kSkip;
    if (variantFor(name, record) == Variant::kSame) {
      expected =
          record.Fd >= (uint64_t{1} << 63) ? qr::AdoptAction::kUnusableFd : qr::AdoptAction::kAdopt;
    }
    FUZZ_CHECK(step->action == expected);
    ++step;
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const qr::DirectiveMap before{{"kept", qr::Server{.Network = "tcp", .Address = "a", .Fd = 7}}};
  qr::DirectiveMap inherited = before;
  if (qr::Error err = qr::decodeVeskvar(text, inherited)) {
    FUZZ_CHECK(!err.text().empty() && qr::fuzz::sameDirectives(inherited, before));
    return 0;
  }
  for (const auto& entry : inherited) FUZZ_CHECK(entry.second.l == nullptr);

  qr::DirectiveMap again;
  FUZZ_CHECK(!qr::decodeVeskvar(qr::encodeVeskvar(inherited), again));
  FUZZ_CHECK(qr::fuzz::sameDirectives(again, inherited));

  checkPlan(inherited);
  return 0;
}
