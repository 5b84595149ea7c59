#include "daemon/veskvar.hpp"

#include <gtest/gtest.h>

#include <memory>

#include "daemon/listener.hpp"

namespace qr {
namespace {

Server tcp(std::string address, uint64_t fd) {
  Server s;
  s.Network = "tcp";
  s.Address = std::move(address);
  s.Fd = fd;
  return s;
}

TEST(EncodeVeskvar, WritesTheCompactFormInNameOrder) {
  EXPECT_EQ(encodeVeskvar({}), "{}");
  EXPECT_EQ(encodeVeskvar({{"client", tcp("0.0.0.0:8000", 3)}}),
            R"({"client":{"Network":"tcp","Address":"0.0.0.0:8000","Chmod":0,"Fd":3}})");

  DirectiveMap two;
  two["zeta"] = tcp("127.0.0.1:1", 3);
  Server unix;
  unix.Network = "unix";
  unix.Address = "/run/q.sock";
  unix.Chmod = 0666;
  unix.Fd = 18446744073709551615u;
  two["Alpha"] = unix;  // upper case sorts before lower case
  EXPECT_EQ(encodeVeskvar(two),
            R"({"Alpha":{"Network":"unix","Address":"/run/q.sock","Chmod":438,)"
            R"("Fd":18446744073709551615},)"
            R"("zeta":{"Network":"tcp","Address":"127.0.0.1:1","Chmod":0,"Fd":3}})");
}

TEST(EncodeVeskvar, NeverWritesTheLiveListener) {
  Server with = tcp(":1", 4);
  with.l = std::make_shared<stoppableListener>(UniqueFd(), "client");
  EXPECT_EQ(encodeVeskvar({{"client", with}}), encodeVeskvar({{"client", tcp(":1", 4)}}));
}

TEST(EncodeVeskvar, EscapesStringsByteForByte) {
  struct Case {
    std::string in, want;
  } cases[] = {
      {"plain /path:80", "plain /path:80"},
      {"\"", R"(\")"},
      {"\\", R"(\\)"},
      {"\n\r\t", R"(\n\r\t)"},
      {std::string("\x00\x01\x1f", 3), R"(\u0000\u0001\u001f)"},
      {"\b\f", R"(\u0008\u000c)"},
      {"<>&", R"(\u003c\u003e\u0026)"},
      {"\x7f", "\x7f"},
      {"\u2028\u2029", R"(\u2028\u2029)"},
      {"\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80", "\xc3\xa9\xe2\x82\xac\xf0\x9f\x98\x80"},
      {"\xef\xbf\xbd", "\xef\xbf\xbd"},  // a real U+FFFD is valid text
      {"a\xff"
       "b",
       R"(a\ufffdb)"},
      {"\xc0\xaf", R"(\ufffd\ufffd)"},                      // overlong '/'
      {"\xe0\x80\xaf", R"(\ufffd\ufffd\ufffd)"},            // overlong, three bytes
      {"\xed\xa0\x80", R"(\ufffd\ufffd\ufffd)"},            // surrogate U+D800
      {"\xf4\x90\x80\x80", R"(\ufffd\ufffd\ufffd\ufffd)"},  // above U+10FFFF
      {"\xe2\x82", R"(\ufffd\ufffd)"},                      // truncated at the end
      {"\xe2\x82x", R"(\ufffd\ufffdx)"},                    // truncated before ASCII
      {"\x80", R"(\ufffd)"},                                // lone continuation byte
  };
  for (const auto& c : cases) {
    Server s;
    s.Address = c.in;
    EXPECT_EQ(encodeVeskvar({{"n", s}}),
              R"({"n":{"Network":"","Address":")" + c.want + R"(","Chmod":0,"Fd":0}})")
        << testing::PrintToString(c.in);
  }
  // Names follow the same rules as values.
  EXPECT_EQ(encodeVeskvar({{"<\xff>", Server{}}}),
            R"({"\u003c\ufffd\u003e":{"Network":"","Address":"","Chmod":0,"Fd":0}})");
}

TEST(DecodeVeskvar, ReadsTablesAndFillsOnlyKnownMembers) {
  struct Case {
    std::string text;
    DirectiveMap want;
  } cases[] = {
      {"{}", {}},
      {"null", {}},
      {R"({"a":null})", {{"a", Server{}}}},
      {R"({"a":{}})", {{"a", Server{}}}},
      {R"( {"a":{"Network":null,"Address":null,"Chmod":null,"Fd":null}} )", {{"a", Server{}}}},
      {R"({"a":{"Network":"unix","Address":"/s","Chmod":438,"Fd":7,"Extra":[1,{"x":2}]}})",
       {{"a", Server{.Network = "unix", .Address = "/s", .Chmod = 0666, .l = nullptr, .Fd = 7}}}},
      {R"({"a":{"Fd":4294967295,"Chmod":4294967295}})",
       {{"a", Server{.Network = "",
                     .Address = "",
                     .Chmod = 4294967295u,
                     .l = nullptr,
                     .Fd = 4294967295u}}}},
      {R"({"a":{"Fd":18446744073709551615}})",
       {{"a", Server{.Network = "",
                     .Address = "",
                     .Chmod = 0,
                     .l = nullptr,
                     .Fd = 18446744073709551615u}}}},
      {R"({"a":{"network":"tcp","FD":3}})", {{"a", Server{}}}},  // names match exactly
  };
  for (const auto& c : cases) {
    DirectiveMap got{{"stale", Server{}}};
    Error err = decodeVeskvar(c.text, got);
    ASSERT_FALSE(err) << c.text << ": " << err.text();
    ASSERT_EQ(got.size(), c.want.size()) << c.text;
    for (const auto& [name, w] : c.want) {
      const Server& g = got[name];
      EXPECT_EQ(g.Network, w.Network) << c.text;
      EXPECT_EQ(g.Address, w.Address) << c.text;
      EXPECT_EQ(g.Chmod, w.Chmod) << c.text;
      EXPECT_EQ(g.Fd, w.Fd) << c.text;
      EXPECT_EQ(g.l, nullptr) << c.text;
    }
  }
}

TEST(DecodeVeskvar, RejectsMalformedTextAndLeavesTheTableAlone) {
  const char* cases[] = {
      "",
      "not json",
      R"({"a":{})",
      R"({"a":{}} x)",
      "[]",
      "3",
      R"("text")",
      R"({"a":[]})",
      R"({"a":5})",
      R"({"a":{"Network":5}})",
      R"({"a":{"Address":true}})",
      R"({"a":{"Chmod":"438"}})",
      R"({"a":{"Chmod":4294967296}})",
      R"({"a":{"Chmod":1.5}})",
      R"({"a":{"Chmod":4e2}})",
      R"({"a":{"Fd":-1}})",
      R"({"a":{"Fd":-0}})",
      R"({"a":{"Fd":18446744073709551616}})",
      R"({"a":{"Fd":3.0}})",
      R"({"a":{"Fd":{}}})",
  };
  for (const char* text : cases) {
    DirectiveMap got{{"kept", Server{}}};
    Error err = decodeVeskvar(text, got);
    EXPECT_TRUE(err) << text;
    EXPECT_EQ(got.size(), 1u) << text;
    EXPECT_TRUE(got.count("kept")) << text;
  }
  DirectiveMap got;
  EXPECT_EQ(decodeVeskvar(R"({"client":{"Fd":-1}})", got).text(),
            "json: cannot unmarshal number -1 into field client.Fd of type uint64");
}

TEST(DecodeVeskvar, ReadsBackWhatTheEncoderWrites) {
  DirectiveMap in;
  in["client"] = tcp("[::1]:8000", 3);
  in["odd \"name\"\n<&>\u2028"] = Server{
      .Network = "unix", .Address = "/tmp/\xc3\xa9\\x", .Chmod = 0600, .l = nullptr, .Fd = 4};
  DirectiveMap out;
  ASSERT_FALSE(decodeVeskvar(encodeVeskvar(in), out));
  ASSERT_EQ(out.size(), in.size());
  for (const auto& [name, s] : in) {
    ASSERT_TRUE(out.count(name)) << name;
    EXPECT_EQ(out[name].Network, s.Network);
    EXPECT_EQ(out[name].Address, s.Address);
    EXPECT_EQ(out[name].Chmod, s.Chmod);
    EXPECT_EQ(out[name].Fd, s.Fd);
  }
  EXPECT_EQ(encodeVeskvar(out), encodeVeskvar(in));
}

}  // namespace
}  // namespace qr
