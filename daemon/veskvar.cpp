#include "daemon/veskvar.hpp"

#include <cstdint>
#include <limits>
#include <nlohmann/json.hpp>

#include "base/hex.hpp"
#include "base/utf8.hpp"

namespace qr {

namespace {

void appendHexEscape(std::string& out, unsigned char b) {
  out += "\\u00";
  appendHexByte(out, b);
}

void appendAsciiByte(std::string& out, unsigned char b) {
  switch (b) {
    case '"':
      out += "\\\"";
      return;
    case '\\':
      out += "\\\\";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    // Kept out of the text so that it can be embedded in HTML unchanged, the
    // convention the format was defined with.
    case '<':
    case '>':
    case '&':
      appendHexEscape(out, b);
      return;
    default:
      if (b < 0x20) {
        appendHexEscape(out, b);
      } else {
        out += static_cast<char>(b);
      }
  }
}

void appendString(std::string& out, std::string_view s) {
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b < 0x80) {
      appendAsciiByte(out, b);
      ++i;
      continue;
    }
    size_t len = decodeRune(s.substr(i)).length;
    if (len == 0) {
      out += "\\ufffd";  // one replacement per byte that is not valid UTF-8
      ++i;
      continue;
    }
    std::string_view seq = s.substr(i, len);
    // U+2028 and U+2029 end lines in JavaScript; escaping them keeps the text
    // a single line for every reader.
    if (seq == "\xE2\x80\xA8") {
      out += "\\u2028";
    } else if (seq == "\xE2\x80\xA9") {
      out += "\\u2029";
    } else {
      out += seq;
    }
    i += len;
  }
  out += '"';
}

using nlohmann::json;

// The JSON type as the error texts name it.
std::string jsonKind(const json& v) {
  if (v.is_object()) return "object";
  if (v.is_array()) return "array";
  if (v.is_string()) return "string";
  if (v.is_boolean()) return "bool";
  return "number " + v.dump();
}

Error typeError(const json& v, const std::string& where, const std::string& type) {
  return Error("json: cannot unmarshal " + jsonKind(v) + " into " + where + " of type " + type);
}

Error decodeString(const json& v, const std::string& where, std::string& field) {
  if (v.is_null()) return {};
  if (!v.is_string()) return typeError(v, where, "string");
  field = v.get<std::string>();
  return {};
}

// Accepts only what parses as an unsigned integer no larger than max: no
// sign, fraction or exponent, as the writer produces.
template <typename T>
Error decodeUnsigned(const json& v, const std::string& where, const char* type, T& field) {
  if (v.is_null()) return {};
  if (!v.is_number_unsigned()) return typeError(v, where, type);
  auto n = v.get<uint64_t>();
  if (n > std::numeric_limits<T>::max()) return typeError(v, where, type);
  field = static_cast<T>(n);
  return {};
}

Error decodeServer(const std::string& name, const json& v, Server& out) {
  if (v.is_null()) return {};
  const std::string where = "field " + name;
  if (!v.is_object()) return typeError(v, "record " + name, "Server");
  for (const auto& [key, member] : v.items()) {
    Error err;
    if (key == "Network") {
      err = decodeString(member, where + ".Network", out.Network);
    } else if (key == "Address") {
      err = decodeString(member, where + ".Address", out.Address);
    } else if (key == "Chmod") {
      err = decodeUnsigned(member, where + ".Chmod", "uint32", out.Chmod);
    } else if (key == "Fd") {
      err = decodeUnsigned(member, where + ".Fd", "uint64", out.Fd);
    }
    if (err) return err;
  }
  return {};
}

}  // namespace

std::string encodeVeskvar(const DirectiveMap& confs) {
  // std::map orders std::string keys by unsigned byte comparison, which is
  // exactly the member order the format requires.
  std::string out = "{";
  bool first = true;
  for (const auto& [name, s] : confs) {
    if (!first) out += ',';
    first = false;
    appendString(out, name);
    out += ":{\"Network\":";
    appendString(out, s.Network);
    out += ",\"Address\":";
    appendString(out, s.Address);
    out += ",\"Chmod\":" + std::to_string(s.Chmod);
    out += ",\"Fd\":" + std::to_string(s.Fd) + "}";
  }
  out += '}';
  return out;
}

Error decodeVeskvar(std::string_view text, DirectiveMap& out) {
  json doc;
  try {
    doc = json::parse(text);
  } catch (const json::exception& e) {
    return Error(e.what());
  }
  DirectiveMap decoded;
  if (!doc.is_null()) {
    if (!doc.is_object()) return typeError(doc, "the directive table", "map");
    for (const auto& [name, record] : doc.items()) {
      Server s;
      if (Error err = decodeServer(name, record, s)) return err;
      decoded[name] = std::move(s);
    }
  }
  out = std::move(decoded);
  return {};
}

}  // namespace qr
