#!/usr/bin/env python3
"""Writes the hand-made seed corpora under fuzz/corpus/<target>/.

Every seed is a small valid example of what the target reads: FIX messages of
every inbound type the gateway acts on, sequence-number file contents, numbers,
times and scripted proxy answers. Run it again after changing it; the files
are committed. Corpora grown by fuzzing runs are not committed.
"""
import os
import struct

HERE = os.path.dirname(os.path.abspath(__file__))
SOH = "\x01"


def build(msg_type, seq, fields, sender="LP", target="GW", sending_time="20241214-16:20:41.123"):
    body = f"35={msg_type}{SOH}49={sender}{SOH}56={target}{SOH}34={seq}{SOH}52={sending_time}{SOH}"
    body += "".join(f"{t}={v}{SOH}" for t, v in fields)
    head = f"8=FIX.4.4{SOH}9={len(body.encode())}{SOH}"
    msg = head + body
    checksum = sum(msg.encode()) % 256
    return msg + f"10={checksum:03d}{SOH}"


# One example of every message type the dispatcher acts on, plus a Logon and
# an unknown type (logged only).
MESSAGES = [
    ("0", []),
    ("1", [(112, "TEST1")]),
    ("2", [(7, 1), (16, 0)]),
    ("3", [(45, 3), (58, "bad field")]),
    ("4", [(123, "Y"), (36, 9)]),
    ("5", [(58, "bye")]),
    ("8", [(37, "O1"), (17, "E1"), (150, "F"), (55, "XAUUSD"), (54, 1), (32, 250), (31, "1.23456"), (58, "fill")]),
    ("9", [(11, "C1"), (41, "C0"), (39, 8), (102, 1), (58, "too late")]),
    ("W", [(262, "MD1"), (55, "XAUUSD"), (268, 2), (269, 0), (270, "2650.10"), (271, 100),
           (269, 1), (270, "2650.30"), (271, 250)]),
    ("X", [(268, 2), (279, 0), (269, 0), (55, "EURUSD"), (270, "1.10000"), (271, 1000000),
           (279, 2), (269, 1), (270, "1.10020"), (271, 500000)]),
    ("Y", [(262, "MD2"), (281, 0), (58, "unknown symbol")]),
    ("j", [(372, "V"), (380, 3), (58, "not supported")]),
    ("AE", [(17, "T1"), (37, "O1"), (11, "C1"), (55, "XAUUSD"), (54, 2), (32, "1.5"), (31, "2650.125"),
            (1, "ACC"), (75, "20241214"), (60, "20241214-16:20:41.123456")]),
    ("AO", [(710, "P1"), (728, 0), (729, 0), (727, 1), (58, "ok")]),
    ("AP", [(710, "P1"), (728, 0), (55, "XAUUSD"), (1, "ACC"), (704, 5000), (705, 0), (730, "2650.125")]),
    ("AQ", [(568, "R1"), (749, 99), (750, 2), (748, 0), (58, "rejected")]),
    ("A", [(98, 0), (108, 30)]),
    ("ZZ", [(58, "unknown")]),
]


def write(target, name, data):
    d = os.path.join(HERE, "corpus", target)
    os.makedirs(d, exist_ok=True)
    if isinstance(data, str):
        data = data.encode("latin-1")
    with open(os.path.join(d, name), "wb") as f:
        f.write(data)


def main():
    msgs = [build(t, i + 1, f) for i, (t, f) in enumerate(MESSAGES)]
    names = {"0": "heartbeat", "1": "test_request", "2": "resend_request", "3": "reject", "4": "sequence_reset",
             "5": "logout", "8": "execution_report", "9": "cancel_reject", "W": "snapshot", "X": "incremental",
             "Y": "md_reject", "j": "business_reject", "AE": "trade_capture", "AO": "positions_ack",
             "AP": "position_report", "AQ": "trade_capture_ack", "A": "logon", "ZZ": "unknown_type"}

    for (t, _), m in zip(MESSAGES, msgs):
        write("fields_fuzzer", names[t], "55\n" + m)
        write("framing_fuzzer", names[t], m)
        write("journal_fuzzer", names[t], m)
    write("journal_fuzzer", "logon_with_password",
          build("A", 1, [(98, 0), (108, 30), (553, "user"), (554, "s3cret")], sender="GW", target="LP"))
    write("framing_fuzzer", "two_messages_and_stray_bytes", "xyz" + msgs[0] + "junk" + msgs[8] + "8=FI")

    # The inbound path: a chunking byte, a flags byte, then the stream.
    # Flags bit 0: start with InSeqNum 0 (else the stream starts at 1 and
    # the first message is expected).
    stream_all = "".join(build(t, i + 1, f) for i, (t, f) in enumerate(MESSAGES) if t != "5")
    write("inbound_fuzzer", "every_type_one_read", "\x00\x00" + stream_all)
    write("inbound_fuzzer", "every_type_small_chunks", "\x07\x00" + stream_all)
    for (t, f) in MESSAGES:
        write("inbound_fuzzer", "only_" + names[t], "\x03\x00" + build(t, 1, f))
    gap = build("0", 1, []) + build("0", 5, []) + build("4", 9, [(36, 7)]) + build("1", 7, [(112, "X")])
    write("inbound_fuzzer", "gap_then_reset", "\x00\x00" + gap)
    # Flags 0x40: the stream begins with the Logon answer.
    write("inbound_fuzzer", "logon_answer_then_quotes", "\x05\x40" + build("A", 1, [(98, 0), (108, 30)])
          + build("W", 2, MESSAGES[8][1]) + build("1", 3, [(112, "L")]))
    write("inbound_fuzzer", "logon_refused", "\x00\x40" + build("5", 1, [(58, "no")]))
    write("inbound_fuzzer", "resend_then_logout",
          "\x00\x00" + build("1", 1, [(112, "A")]) + build("2", 2, [(7, 1), (16, 0)]) + build("5", 3, [(58, "bye")]))

    # Sequence-number file contents.
    for name, content in [("pair", "12:7"), ("pair_crlf", "12:7\r\nmore\n"), ("single", "12"),
                          ("three", "1:2:3"), ("empty", ""), ("signed", "+3:-4"), ("huge", "99999999999999999999:1"),
                          ("letters", "ab:7")]:
        write("seqnum_file_fuzzer", name, content)

    # Numbers for the lenient scan and the whole-number readers.
    for name, text in [("price", "2650.125"), ("blanks", "  -1.5e3xyz"), ("int", "+42"), ("dot", ".5"),
                       ("exp", "1e"), ("huge", "1e400"), ("tiny", "1e-400"), ("int_max", "9223372036854775807"),
                       ("int_min", "-9223372036854775808"), ("word", "abc")]:
        write("numbers_fuzzer", name, text)

    # TransactTime texts; the first 8 bytes double as an instant.
    for name, text in [("millis", "20241214-16:20:41.123"), ("seconds", "20241214-16:20:41"),
                       ("micros", "20241214-16:20:41.123456"), ("iso", "2024-12-14T16:20:41"),
                       ("leap_day", "20240229-23:59:59.999"), ("bad_day", "20230229-00:00:00")]:
        write("transact_time_fuzzer", name, text)
    write("transact_time_fuzzer", "instant", struct.pack("<q", 1734193241123456789))

    # Proxy scripts: an options byte, the length of the SOCKS5 answers, the
    # SOCKS5 answers, then the HTTP answer.
    socks_ok = b"\x05\x02" + b"\x01\x00" + b"\x05\x00\x00\x01\x7f\x00\x00\x01\x1f\x90"
    http_ok = b"HTTP/1.1 200 Connection established\r\n\r\n"
    write("proxy_fuzzer", "socks5_ok", b"\x00" + bytes([len(socks_ok)]) + socks_ok + http_ok)
    write("proxy_fuzzer", "socks5_refused_http_ok", b"\x00\x02\x05\xff" + http_ok)
    write("proxy_fuzzer", "socks5_auth_rejected_http_407",
          b"\x00\x04\x05\x02\x01\x01" + b"HTTP/1.1 407 Proxy Authentication Required\r\n\r\n")
    write("proxy_fuzzer", "hostname_target", b"\x01" + bytes([len(socks_ok)]) + socks_ok + http_ok)
    write("proxy_fuzzer", "http_short", b"\x00\x00" + b"HTTP/1.0 2")


if __name__ == "__main__":
    main()
