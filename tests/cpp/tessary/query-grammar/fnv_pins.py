#!/usr/bin/env python3
"""Prints the FNV-1a 64 hashes that AstHash.PinnedFnv1aValues pins.

Written apart from the C++ hasher, straight from the byte feed: 8-byte
little-endian variant numbers and counts, strings followed by 0xFF, a
literal's slop as 4 bytes and its prefix as 1 byte, a boost factor's bits with
every NaN as 0x7FF8000000000000 and -0.0 as 0.0.
"""
import struct, math
def fnv(b):
    h = 0xcbf29ce484222325
    for x in b:
        h ^= x
        h = (h * 0x100000001b3) & 0xFFFFFFFFFFFFFFFF
    return h
u64 = lambda v: struct.pack('<Q', v)
u32 = lambda v: struct.pack('<I', v)
def s(t): return t.encode('utf-8') + b'\xff'
def ostr(t): return u64(0) if t is None else u64(1) + s(t)
def occ(o): return u64(0) if o is None else u64(1) + u64(o)
SHOULD, MUST, MUSTNOT = 0, 1, 2
def literal(field, phrase, delim=2, slop=0, prefix=False):
    return u64(2) + u64(0) + ostr(field) + s(phrase) + u64(delim) + u32(slop) + bytes([1 if prefix else 0])
def all_(): return u64(2) + u64(1)
def bound(kind, v=None): return u64(kind) + (s(v) if kind != 2 else b'')
def range_(field, lo, hi): return u64(2) + u64(2) + ostr(field) + lo + hi
def set_(field, els): return u64(2) + u64(3) + ostr(field) + u64(len(els)) + b''.join(s(e) for e in els)
def exists(field): return u64(2) + u64(4) + s(field)
def regex(field, pat): return u64(2) + u64(5) + ostr(field) + s(pat)
def clause(children): return u64(0) + u64(len(children)) + b''.join(occ(o) + t for o, t in children)
def boost(t, f):
    bits = 0x7FF8000000000000 if math.isnan(f) else struct.unpack('<Q', struct.pack('<d', f + 0.0))[0]
    return u64(1) + t + u64(bits)
def child(o, t): return fnv(occ(o) + t)
cases = {
 'plain_literal': child(None, literal(None, 'a')),
 'clause_all_exists': child(MUST, clause([(None, all_()), (MUSTNOT, exists('title'))])),
 'boosted_range': child(SHOULD, boost(range_('price', bound(0, '10'), bound(2)), 2.5)),
 'set': child(None, set_(None, ['a', 'b c'])),
 'regex': child(MUSTNOT, regex('f', 'ab+c')),
 'full_literal': child(None, literal('title', 'h\u00e9llo', 1, 3, True)),
 'boost_nan': child(None, boost(literal(None, 'a'), float('nan'))),
 'boost_zero': child(None, boost(literal(None, 'a'), 0.0)),
 'exclusive_range_empty_clause': child(None, clause([(SHOULD, range_(None, bound(1, 'a'), bound(1, 'z'))), (None, clause([]))])),
}
for k, v in cases.items(): print(f'{k} 0x{v:016x}')
