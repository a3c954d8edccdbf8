#!/usr/bin/python3
"""Writes tests/fixtures/corpus/: small damaged and hostile inputs for the parsers, one file
each, which tests/corpus_test.cpp runs through them (and the sanitizer build runs again).

  safetensors/  model files with bad headers: shapes that overflow beside a zero dimension,
                offsets past the data or past 64 bits, cut-off headers
  wav/          recordings cut short, in formats other than 16-bit PCM, with lying sizes
  multipart/    form bodies (boundary XX) with broken delimiters, headers and quoting
  http/         raw requests; "{host}" stands for the server's address, "{page}" for a page id
  ws/           websocket frames a client sends once a narration is open

The big inputs (names of one or two megabytes) are made by the test itself. Run from anywhere:
    /usr/bin/python3 services/engine/tools/make_corpus.py
"""

import json
import pathlib
import shutil
import struct

OUT = pathlib.Path(__file__).resolve().parent.parent / "tests" / "fixtures" / "corpus"


def write(folder, name, data):
    path = OUT / folder / name
    path.parent.mkdir(parents=True, exist_ok=True)
    path.write_bytes(data if isinstance(data, bytes) else data.encode("latin-1"))


# ---- safetensors ----

def safetensors(header, data=b"\0" * 16):
    text = header if isinstance(header, bytes) else json.dumps(header, separators=(",", ":")).encode()
    return struct.pack("<Q", len(text)) + text + data


def tensor(shape, offsets, dtype="F32"):
    return {"dtype": dtype, "shape": shape, "data_offsets": offsets}


BIG = 1 << 62
SAFETENSORS = {
    "zero_beside_huge.safetensors": safetensors({"a": tensor([0, BIG, BIG], [0, 0])}),
    "zero_after_huge.safetensors": safetensors({"a": tensor([1 << 32, 1 << 32, 0], [0, 0])}),
    "offset_past_the_data.safetensors": safetensors({"a": tensor([0], [(1 << 64) - 1, (1 << 64) - 1])}),
    "offset_past_64_bits.safetensors": safetensors(b'{"a":{"dtype":"F32","shape":[1],"data_offsets":[0,18446744073709551620]}}'),
    "offsets_reversed.safetensors": safetensors({"a": tensor([0], [16, 8])}),
    "header_length_huge.safetensors": struct.pack("<Q", (1 << 64) - 1) + b"{}",
    "header_cut_short.safetensors": struct.pack("<Q", 200) + b'{"a":{"dtype":"F32",',
    "header_bad_utf8.safetensors": safetensors(b'{"\xff":{"dtype":"F32","shape":[1],"data_offsets":[0,4]}}'),
    "header_too_deep.safetensors": safetensors(b'{"a":{"b":{"c":{"d":1}}}}'),
    "seventeen_dimensions.safetensors": safetensors({"a": tensor([1] * 17, [0, 4])}),
    "seven_bytes.safetensors": b"\x10\0\0\0\0\0\0",
}

# ---- WAV ----

PCM_GUID = bytes.fromhex("0100000000001000800000aa00389b71")
FLOAT_GUID = bytes.fromhex("0300000000001000800000aa00389b71")


def fmt_body(tag=1, channels=1, rate=16000, bits=16, extension=b""):
    frame = channels * bits // 8
    return struct.pack("<HHIIHH", tag, channels, rate, rate * frame, frame, bits) + extension


def chunk(cid, body, declared=None):
    size = len(body) if declared is None else declared
    return cid + struct.pack("<I", size) + body + (b"\0" if len(body) % 2 else b"")


def riff(chunks):
    return b"RIFF" + struct.pack("<I", 4 + len(chunks)) + b"WAVE" + chunks


def extension(guid):
    return struct.pack("<HHI", 22, 16, 4) + guid


SAMPLES = struct.pack("<4h", 1000, -2000, 32767, -32768)
WAV = {
    "cut_in_the_header.wav": b"RIFF\x24\x7d\0\0WA",
    "cut_in_fmt.wav": riff(b"")[:12] + b"fmt " + struct.pack("<I", 16) + fmt_body()[:6],
    "data_cut_short.wav": b"RIFF" + struct.pack("<I", 36 + 32000) + b"WAVE" + chunk(b"fmt ", fmt_body())
    + b"data" + struct.pack("<I", 32000) + bytes(range(101)),
    "one_data_byte.wav": riff(chunk(b"fmt ", fmt_body()) + chunk(b"data", b"x")),
    "extensible_float.wav": riff(chunk(b"fmt ", fmt_body(0xFFFE, 1, 16000, 32, extension(FLOAT_GUID))) + chunk(b"data", SAMPLES)),
    "extensible_pcm.wav": riff(chunk(b"fmt ", fmt_body(0xFFFE, 1, 16000, 16, extension(PCM_GUID))) + chunk(b"data", SAMPLES)),
    "extensible_without_extension.wav": riff(chunk(b"fmt ", fmt_body(0xFFFE)) + chunk(b"data", SAMPLES)),
    "float_tag.wav": riff(chunk(b"fmt ", fmt_body(3, 1, 16000, 32)) + chunk(b"data", SAMPLES)),
    "stereo_44k.wav": riff(chunk(b"fmt ", fmt_body(1, 2, 44100)) + chunk(b"data", SAMPLES)),
    "chunk_size_wraps.wav": riff(chunk(b"fmt ", fmt_body()) + chunk(b"junk", b"", 0xFFFFFFF8) + chunk(b"data", SAMPLES)),
    "fmt_swallows_data.wav": riff(chunk(b"fmt ", fmt_body(), 0xFFFFFFFF) + chunk(b"data", SAMPLES)),
    "no_data.wav": riff(chunk(b"fmt ", fmt_body()) + chunk(b"LIST", b"INFO")),
    "data_before_fmt.wav": riff(chunk(b"data", SAMPLES) + chunk(b"fmt ", fmt_body())),
}

# ---- multipart (boundary XX) ----

def part(headers, body):
    return "--XX\r\n" + "".join(h + "\r\n" for h in headers) + "\r\n" + body + "\r\n"


WRITTEN = 'Content-Disposition: form-data; name="written"'
MULTIPART = {
    "no_closing_delimiter.txt": part([WRITTEN], "Ada"),
    "no_opening_delimiter.txt": "Ada\r\n--XX--\r\n",
    "header_without_colon.txt": part(["Content-Disposition form-data"], "Ada") + "--XX--\r\n",
    "folded_header.txt": part([WRITTEN, " ; filename=\"a.wav\""], "Ada") + "--XX--\r\n",
    "unterminated_quote.txt": part(['Content-Disposition: form-data; name="written'], "Ada") + "--XX--\r\n",
    "too_many_parts.txt": part([WRITTEN], "a") * 129 + "--XX--\r\n",
    "header_block_too_big.txt": part([WRITTEN, "X-Pad: " + "p" * 9000], "Ada") + "--XX--\r\n",
    "delimiter_inside_data.txt": part([WRITTEN], "a --XX b") + "--XX--\r\n",
    "nameless_part.txt": part(["Content-Disposition: form-data"], "Ada") + "--XX--\r\n",
}

# ---- raw HTTP requests ----

def request(head, body=""):
    return head.replace("\n", "\r\n") + "\r\n" + body


def post(target, body, headers=""):
    return request(f"POST {target} HTTP/1.1\nHost: {{host}}\n{headers}Content-Length: {len(body)}\n", body)


CHUNKED = "POST /api/pages HTTP/1.1\nHost: {host}\nContent-Type: application/json\nTransfer-Encoding: chunked\n"
HTTP = {
    "chunk_size_past_64_bits.http": request(CHUNKED, "10000000000000000\r\n{}\r\n0\r\n\r\n"),
    "chunk_size_not_hex.http": request(CHUNKED, "1g\r\n{}\r\n0\r\n\r\n"),
    "chunk_longer_than_its_size.http": request(CHUNKED, "1\r\n{}\r\n0\r\n\r\n"),
    "two_lengths.http": post("/api/pages", "{} ", "Content-Length: 2\n"),
    "negative_length.http": request("POST /api/pages HTTP/1.1\nHost: {host}\nContent-Length: -2\n", "{}"),
    "length_past_64_bits.http": request("POST /api/pages HTTP/1.1\nHost: {host}\nContent-Length: 99999999999999999999\n", "{}"),
    "length_over_the_limit.http": request("POST /api/pages HTTP/1.1\nHost: {host}\nContent-Length: 2097153\n", "{}"),
    "header_without_colon.http": request("GET /api/status HTTP/1.1\nHost: {host}\nNo colon here\n"),
    "nul_in_a_header.http": request("GET /api/status HTTP/1.1\nHost: {host}\nX-A: a\0b\n"),
    "garbage_request_line.http": request("\x16\x03\x01\x02\0\x01\0\x01\xfc\x03\x03\n"),
    "absolute_target.http": request("GET http://{host}/api/status HTTP/1.1\nHost: {host}\n"),
    "version_nine.http": request("GET /api/status HTTP/9.9\nHost: {host}\n"),
    "no_host.http": request("GET /api/status HTTP/1.1\n"),
    "path_not_utf8.http": request("GET /api/pages/%FF%FE HTTP/1.1\nHost: {host}\n"),
    "path_climbing_out.http": request("GET /%2e%2e/%2e%2e/etc/passwd HTTP/1.1\nHost: {host}\n"),
    "json_too_deep.http": post("/api/pages", "[" * 4000),
    "json_bad_utf8.http": post("/api/pages", '{"title":"\xff"}'),
    "multipart_without_boundary.http": post("/api/lexicon", "{}", "Content-Type: multipart/form-data\n"),
    "multipart_unterminated.http": post("/api/lexicon", part([WRITTEN], "Ada")[:55],
                                        "Content-Type: multipart/form-data; boundary=XX\n"),
    "expect_something_else.http": post("/api/pages", "{}", "Expect: 200-ok\n"),
    "options_from_another_site.http": request(
        "GET /api/pages/{page}/passages/0/options?start=0&end=2 HTTP/1.1\nHost: {host}\nSec-Fetch-Site: cross-site\n"),
    "stream_page_twice.http": request(
        "GET /api/stream?page=a&page=b HTTP/1.1\nHost: {host}\nConnection: Upgrade\nUpgrade: websocket\n"
        "Sec-WebSocket-Version: 13\nSec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\n"),
    "stream_without_key.http": request(
        "GET /api/stream?page={page} HTTP/1.1\nHost: {host}\nConnection: Upgrade\nUpgrade: websocket\n"
        "Sec-WebSocket-Version: 13\n"),
}

# ---- websocket frames from a client ----

MASK = b"\x37\xfa\x21\x3d"


def frame(opcode, payload, fin=True, masked=True, rsv=0, length=None):
    first = (0x80 if fin else 0) | (rsv << 4) | opcode
    n = len(payload) if length is None else length
    if n < 126:
        head = bytes([first, (0x80 if masked else 0) | n])
    elif n < 1 << 16:
        head = bytes([first, (0x80 if masked else 0) | 126]) + struct.pack(">H", n)
    else:
        head = bytes([first, (0x80 if masked else 0) | 127]) + struct.pack(">Q", n)
    if not masked:
        return head + payload
    return head + MASK + bytes(b ^ MASK[i % 4] for i, b in enumerate(payload))


TEXT, BINARY, CLOSE, PING = 1, 2, 8, 9
WS = {
    "unmasked_text.bin": frame(TEXT, b'{"type":"pause"}', masked=False),
    "reserved_bit.bin": frame(TEXT, b'{"type":"pause"}', rsv=4),
    "unknown_opcode.bin": frame(3, b"x"),
    "ping_too_long.bin": frame(PING, b"p" * 126),
    "fragmented_ping.bin": frame(PING, b"p", fin=False),
    "continuation_first.bin": frame(0, b"x"),
    "text_not_utf8.bin": frame(TEXT, b'{"type":"\xff"}'),
    "text_split_utf8.bin": frame(TEXT, b'{"type":"\xc3', fin=False) + frame(0, b'\x28"}'),
    "length_past_63_bits.bin": frame(BINARY, b"", length=1 << 63),
    "length_over_the_limit.bin": frame(BINARY, b"", length=(1 << 20) + 1),
    "close_with_a_bad_code.bin": frame(CLOSE, struct.pack(">H", 999)),
    "close_of_one_byte.bin": frame(CLOSE, b"\x03"),
    "command_with_a_repeated_type.bin": frame(TEXT, b'{"type":"pause","type":"stop"}'),
    "command_not_json.bin": frame(TEXT, b"stop"),
    "command_too_deep.bin": frame(TEXT, b'{"type":"stop","x":' + b"[" * 200 + b"]" * 200 + b"}"),
    "command_type_not_text.bin": frame(TEXT, b'{"type":["stop"]}'),
}


def main():
    if OUT.exists():
        shutil.rmtree(OUT)
    for folder, files in (("safetensors", SAFETENSORS), ("wav", WAV), ("multipart", MULTIPART), ("http", HTTP),
                          ("ws", WS)):
        for name, data in files.items():
            write(folder, name, data)


if __name__ == "__main__":
    main()
