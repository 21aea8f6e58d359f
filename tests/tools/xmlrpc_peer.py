"""XML-RPC peer for the value tests: Python's xmlrpc.client on both sides.

  xmlrpc_peer.py load   stdin: one hex-encoded XML-RPC document per line.
                        For each, prints "<description>\t<hex of Python's
                        method response carrying the same value>" for a
                        call or a response, or "FAULT <code> <string>" for a
                        fault, or "ERROR <message>" when Python cannot read it.
  xmlrpc_peer.py dump   prints "<description>\t<hex of dumps((v,))>\t<hex of
                        dumps((v,), methodresponse=True)>" for a fixed table
                        of values written by Python.

The description is the canonical form that tests/engine/data/value_text.h
gives a value: "b:1", "i:5", "d:<%.17g>", "s:<hex utf-8>", "t:<date>",
"x:<hex>", "[a,b]", "{<hex name>=v,...}".
"""
import sys
import xmlrpc.client as xc


def describe(v):
    if isinstance(v, bool):
        return "b:1" if v else "b:0"
    if isinstance(v, int):
        return "i:%d" % v
    if isinstance(v, float):
        return "d:%.17g" % v
    if isinstance(v, str):
        return "s:" + v.encode("utf-8").hex()
    if isinstance(v, xc.Binary):
        return "x:" + v.data.hex()
    if isinstance(v, xc.DateTime):
        return "t:" + v.value
    if isinstance(v, list):
        return "[" + ",".join(describe(e) for e in v) + "]"
    if isinstance(v, dict):
        items = sorted((k.encode("utf-8"), e) for k, e in v.items())
        return "{" + ",".join(k.hex() + "=" + describe(e) for k, e in items) + "}"
    raise TypeError(type(v))


TABLE = [
    0, 1, -1, 2147483647, -2147483648,
    True, False,
    0.5, -2.25, 1e6, 123.125,
    "", "plain", "  blanks kept  ", "<a href=\"x\">&amp; 'q'</a>",
    "h\u00e9llo \u20ac \U0001F600", "tab\there\nline",
    xc.Binary(b""), xc.Binary(b"\x00\x01\xfe\xff"), xc.Binary(bytes(range(256)) * 2),
    xc.DateTime("20090305T14:03:05"), xc.DateTime("19991231T23:59:59"),
    [], [1, "two", [3.5, [False]]],
    {}, {"a": 1, "b&<>": "x", "nested": {"list": [{"k": "v"}, 7]}},
    {"z": [], "y": {}},
]


def main():
    mode = sys.argv[1]
    if mode == "dump":
        for v in TABLE:
            call = xc.dumps((v,), "m")
            resp = xc.dumps((v,), methodresponse=True)
            print("%s\t%s\t%s" % (describe(v), call.encode().hex(), resp.encode().hex()))
        return
    for line in sys.stdin.read().split():
        data = bytes.fromhex(line).decode("utf-8")
        try:
            params, method = xc.loads(data, use_builtin_types=False)
        except xc.Fault as f:
            print("FAULT %d %s" % (f.faultCode, f.faultString))
            continue
        except Exception as e:  # noqa: BLE001 - reported to the test
            print("ERROR %s" % type(e).__name__)
            continue
        if len(params) == 1:
            value = params[0]
        else:
            value = list(params)
        back = xc.dumps((value,), methodresponse=True)
        print("%s%s\t%s" % ("" if method is None else "call:%s " % method,
                            describe(value), back.encode().hex()))


if __name__ == "__main__":
    main()
