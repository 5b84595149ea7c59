"""The known pseudo-random byte pattern that every soak payload is cut from.

Both ends compute the same bytes from an offset, so a receiver checks what
arrives byte by byte without the sender having to keep a copy of it.
"""

import random

# A length that is no power of two, so a stream that loses or repeats a
# buffer's worth of bytes never lines up with the pattern again.
LENGTH = (1 << 20) + 7
# The longest slice taken at once; the pattern is extended by this much so a
# slice starting anywhere is one contiguous copy.
MAX_SLICE = 1 << 18

_BYTES = random.Random(0x5EED).randbytes(LENGTH)
_EXTENDED = _BYTES + _BYTES[:MAX_SLICE]


def cut(offset: int, size: int) -> bytes:
    """The size bytes of the pattern at offset (any non-negative integer);
    size must not exceed MAX_SLICE."""
    start = offset % LENGTH
    return _EXTENDED[start:start + size]


def count_differences(got: bytes, expected: bytes) -> int:
    """Bytes of got that differ from expected, position by position; a short
    got counts its missing tail as differing."""
    if got == expected:
        return 0
    diff = sum(1 for a, b in zip(got, expected) if a != b)
    return diff + abs(len(expected) - len(got))
