"""What the soak's clients and its upstream server say to each other.

The pair relays to one upstream address, so the server learns what a
connection wants from its first four bytes: ECHO_MAGIC asks for every later
byte to be sent back, REQUEST_MAGIC begins the first request of a
request/response connection.

A request is a header (magic, sequence number, request length, wanted
response length) and that many bytes of the pattern; the answer is a header
(magic, the same sequence number, the response length, and how many request
bytes the server found differing from the pattern) and that many bytes of the
pattern at another offset. Either side checks every byte it receives.
"""

import struct

import pattern

REQUEST = struct.Struct("!4sQII")
RESPONSE = struct.Struct("!4sQII")
ECHO_MAGIC = b"QRe1"
REQUEST_MAGIC = b"QRq1"
RESPONSE_MAGIC = b"QRs1"
MAX_BODY = pattern.MAX_SLICE


def request_body(seq: int, size: int) -> bytes:
    return pattern.cut(seq * 7919, size)


def response_body(seq: int, size: int) -> bytes:
    return pattern.cut(seq * 104729 + 13, size)


def request(seq: int, req_len: int, resp_len: int) -> bytes:
    """The complete request bytes for one exchange."""
    return REQUEST.pack(REQUEST_MAGIC, seq, req_len, resp_len) + request_body(seq, req_len)


def response(seq: int, resp_len: int, bad: int) -> bytes:
    """The complete answer; bad is the server's count of differing request
    bytes (0 for a faithful request)."""
    return RESPONSE.pack(RESPONSE_MAGIC, seq, resp_len, bad) + response_body(seq, resp_len)
