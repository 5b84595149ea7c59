// Encoding a directive table (names and addresses of arbitrary bytes) and
// decoding the text gives the table back, and the text is the compact form:
// no white space outside strings, nothing but well-formed UTF-8, no raw '<',
// '>', '&', control character, U+2028 or U+2029, members in the table's
// order, each record as Network, Address, Chmod, Fd.
//
// "The table back" for names and values that are not well-formed UTF-8: every
// byte outside a well-formed sequence reads back as U+FFFD. Distinct names can
// then read back alike; the text still lists the members in the byte order of
// the names as given, and the decoder keeps the last of the alike ones.
#include <fuzzer/FuzzedDataProvider.h>

#include <cstddef>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "daemon/veskvar.hpp"
#include "fuzz/check.hpp"
#include "fuzz/same_directives.hpp"
#include "fuzz/utf8_model.hpp"

namespace {

using nlohmann::json;

// One SAX event: '{', '}', 'k' (key), 's' (string), 'u' (unsigned), or 'x'
// for anything the format never contains.
struct Event {
  char kind;
  std::string text;
  uint64_t number = 0;
};

class Recorder : public nlohmann::json_sax<json> {
 public:
  std::vector<Event> events;
  bool null() override { return other(); }
  bool boolean(bool) override { return other(); }
  bool number_integer(number_integer_t) override { return other(); }
  bool number_unsigned(number_unsigned_t n) override { return add({'u', "", n}); }
  bool number_float(number_float_t, const string_t&) override { return other(); }
  bool string(string_t& s) override { return add({'s', s}); }
  bool binary(binary_t&) override { return other(); }
  bool start_object(std::size_t) override { return add({'{', ""}); }
  bool key(string_t& s) override { return add({'k', s}); }
  bool end_object() override { return add({'}', ""}); }
  bool start_array(std::size_t) override { return other(); }
  bool end_array() override { return other(); }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception&) override {
    return false;
  }

 private:
  bool add(Event e) {
    events.push_back(std::move(e));
    return true;
  }
  bool other() { return add({'x', ""}); }
};

qr::DirectiveMap tableFrom(FuzzedDataProvider& in) {
  qr::DirectiveMap table;
  const int entries = in.ConsumeIntegralInRange(0, 6);
  for (int i = 0; i < entries; ++i) {
    std::string name = in.ConsumeRandomLengthString(40);
    qr::Server& s = table[std::move(name)];
    s.Network = in.ConsumeRandomLengthString(8);
    s.Address = in.ConsumeRandomLengthString(40);
    s.Chmod = in.ConsumeIntegral<uint32_t>();
    s.Fd = in.ConsumeIntegral<uint64_t>();
  }
  return table;
}

void checkCompact(std::string_view text) {
  FUZZ_CHECK(qr::fuzz::isWellFormed(text));
  bool inString = false;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    FUZZ_CHECK(static_cast<unsigned char>(c) >= 0x20 && c != '<' && c != '>' && c != '&');
    if (inString && c == '\\') {
      ++i;  // the escaped character cannot end the string
    } else if (c == '"') {
      inString = !inString;
    } else if (!inString) {
      FUZZ_CHECK(c != ' ');
    }
  }
  FUZZ_CHECK(text.find("\xE2\x80\xA8") == std::string_view::npos);
  FUZZ_CHECK(text.find("\xE2\x80\xA9") == std::string_view::npos);
}

// Walks the events of text and checks them against table, member by member.
void checkLayout(std::string_view text, const qr::DirectiveMap& table) {
  Recorder rec;
  FUZZ_CHECK(json::sax_parse(text, &rec));
  const std::vector<Event>& ev = rec.events;
  FUZZ_CHECK(ev.size() == 2 + 11 * table.size());
  FUZZ_CHECK(ev.front().kind == '{' && ev.back().kind == '}');
  size_t i = 1;
  for (const auto& [name, s] : table) {
    using qr::fuzz::replaceIllFormed;
    auto is = [&](char kind, std::string_view text) {
      return ev[i].kind == kind && ev[i++].text == text;
    };
    FUZZ_CHECK(is('k', replaceIllFormed(name)) && is('{', ""));
    FUZZ_CHECK(is('k', "Network") && is('s', replaceIllFormed(s.Network)));
    FUZZ_CHECK(is('k', "Address") && is('s', replaceIllFormed(s.Address)));
    FUZZ_CHECK(is('k', "Chmod") && ev[i].kind == 'u' && ev[i++].number == s.Chmod);
    FUZZ_CHECK(is('k', "Fd") && ev[i].kind == 'u' && ev[i++].number == s.Fd);
    FUZZ_CHECK(is('}', ""));
  }
}

// What decoding the encoded table must give (see the comment at the top).
qr::DirectiveMap readBack(const qr::DirectiveMap& table) {
  qr::DirectiveMap out;
  for (const auto& [name, s] : table) {
    using qr::fuzz::replaceIllFormed;
    out[replaceIllFormed(name)] = qr::Server{.Network = replaceIllFormed(s.Network),
                                             .Address = replaceIllFormed(s.Address),
                                             .Chmod = s.Chmod,
                                             .Fd = s.Fd};
  }
  return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  const qr::DirectiveMap table = tableFrom(in);
  const std::string text = qr::encodeVeskvar(table);
  checkCompact(text);
  checkLayout(text, table);

  qr::DirectiveMap decoded;
  FUZZ_CHECK(!qr::decodeVeskvar(text, decoded));
  FUZZ_CHECK(qr::fuzz::sameDirectives(decoded, readBack(table)));
  bool wellFormed = true;
  for (const auto& [name, s] : table) {
    wellFormed = wellFormed && qr::fuzz::isWellFormed(name) && qr::fuzz::isWellFormed(s.Network) &&
                 qr::fuzz::isWellFormed(s.Address);
  }
  if (wellFormed) FUZZ_CHECK(qr::fuzz::sameDirectives(decoded, table));
  return 0;
}
