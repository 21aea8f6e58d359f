#!/usr/bin/env python3
"""A stand-in for the update service and its file servers, for the update
client's tests.

    update_service_peer.py --dir DIR [--key KEY] [--tls CERT KEY]

Listens on 127.0.0.1 on a free port and prints "PORT <n>" on one line, then
serves until it is killed:

  POST /rpc.html?e=bl  an XML-RPC call (xmlrpc.client encodes and decodes);
                       the body is Blowfish-enciphered (ECB, the engine's
                       little-endian block halves, zero padding to whole
                       blocks) under KEY; the answer is enciphered the same
                       way unless --tls is given. Each call is appended to
                       DIR/requests.jsonl as {"method", "params"}; the answer
                       comes from DIR/scenario.json, read at every call:
                       {"<method>": {"result": V} | {"fault": text} |
                        {"raw_hex": hex} | {"status": n, "result": V}}.
                       In V, {"$b64file": path} and {"$b64hex": hex} become
                       base64 values; a method not listed answers true.
  GET /files/NAME      the file DIR/files/NAME
  GET /chunked/NAME    the same in chunks of 1000 bytes, no length announced
  GET /cut/NAME        the file's length announced, its first half sent,
                       then the connection closed
  GET /cut-chunked/NAME  the first half in chunks, then the connection closed
                       without the last chunk
  GET /redirect/N      302 to /redirect/N-1; /redirect/0 answers "end"
  GET /stall           status 200, 10 bytes of a longer body, then silence
  GET /error           status 500 with a body
  GET /scheme          302 to a file: URL
  POST /upload         the body is stored as DIR/uploads/<n>; answers "OK"
  POST /upload-fail    status 500
"""
import argparse
import base64
import http.server
import json
import os
import ssl
import sys
import threading
import time
import warnings
import xmlrpc.client

from cryptography.hazmat.primitives.ciphers import Cipher, algorithms, modes

# The service's cipher is Blowfish, whatever the library thinks of it.
warnings.filterwarnings('ignore', category=DeprecationWarning)
warnings.filterwarnings('ignore', message='.*Blowfish.*')


def swap_halves(data):
    out = bytearray(data)
    for i in range(0, len(out) - 3, 4):
        out[i:i + 4] = out[i:i + 4][::-1]
    return bytes(out)


class Layer:
    def __init__(self, key):
        self.key = key.encode('latin-1')

    def _cipher(self):
        return Cipher(algorithms.Blowfish(self.key), modes.ECB())

    def encipher(self, data):
        data = data + b'\0' * ((8 - len(data) % 8) % 8)
        enc = self._cipher().encryptor()
        return swap_halves(enc.update(swap_halves(data)) + enc.finalize())

    def decipher(self, data):
        if len(data) % 8:
            raise ValueError('not whole blocks')
        dec = self._cipher().decryptor()
        plain = swap_halves(dec.update(swap_halves(data)) + dec.finalize())
        return plain.rstrip(b'\0')


def to_xmlrpc(v):
    if isinstance(v, dict):
        if '$b64file' in v:
            with open(v['$b64file'], 'rb') as f:
                return xmlrpc.client.Binary(f.read())
        if '$b64hex' in v:
            return xmlrpc.client.Binary(bytes.fromhex(v['$b64hex']))
        return {k: to_xmlrpc(x) for k, x in v.items()}
    if isinstance(v, list):
        return [to_xmlrpc(x) for x in v]
    return v


def to_json(v):
    if isinstance(v, xmlrpc.client.Binary):
        return {'$b64hex': v.data.hex()}
    if isinstance(v, dict):
        return {k: to_json(x) for k, x in v.items()}
    if isinstance(v, (list, tuple)):
        return [to_json(x) for x in v]
    return v


class Handler(http.server.BaseHTTPRequestHandler):
    protocol_version = 'HTTP/1.1'

    def log_message(self, *args):
        pass

    def send(self, status, body, extra=()):
        self.send_response(status)
        self.send_header('Content-Length', str(len(body)))
        for k, v in extra:
            self.send_header(k, v)
        self.end_headers()
        self.wfile.write(body)

    def send_broken(self, data, chunked, cut):
        """Status 200 and `data` in chunks or with its length; with `cut`
        only the first half goes out before the connection is closed."""
        self.send_response(200)
        if chunked:
            self.send_header('Transfer-Encoding', 'chunked')
        else:
            self.send_header('Content-Length', str(len(data)))
        self.end_headers()
        sent = data[:len(data) // 2] if cut else data
        if chunked:
            for i in range(0, len(sent), 1000):
                piece = sent[i:i + 1000]
                self.wfile.write(b'%x\r\n%s\r\n' % (len(piece), piece))
            if not cut:
                self.wfile.write(b'0\r\n\r\n')
        else:
            self.wfile.write(sent)
        self.wfile.flush()
        if cut:
            self.close_connection = True

    def body(self):
        return self.rfile.read(int(self.headers.get('Content-Length', '0')))

    def do_GET(self):
        srv = self.server
        p = self.path
        if p.startswith('/files/'):
            name = os.path.basename(p[len('/files/'):])
            try:
                f = open(os.path.join(srv.dir, 'files', name), 'rb')
            except OSError:
                return self.send(404, b'missing')
            with f:
                # The kernel copies the file to the socket (sendfile), so
                # a large file costs the server neither memory nor time.
                self.send_response(200)
                self.send_header('Content-Length', str(os.fstat(f.fileno()).st_size))
                self.end_headers()
                self.connection.sendfile(f)
            return
        for route in ('/chunked/', '/cut/', '/cut-chunked/'):
            if p.startswith(route):
                name = os.path.basename(p[len(route):])
                try:
                    with open(os.path.join(srv.dir, 'files', name), 'rb') as f:
                        data = f.read()
                except OSError:
                    return self.send(404, b'missing')
                return self.send_broken(data, chunked=route != '/cut/',
                                        cut=route != '/chunked/')
        if p.startswith('/redirect/'):
            n = int(p[len('/redirect/'):])
            if n <= 0:
                return self.send(200, b'end')
            return self.send(302, b'', [('Location', '/redirect/%d' % (n - 1))])
        if p == '/scheme':
            return self.send(302, b'', [('Location', 'file:///etc/passwd')])
        if p == '/stall':
            self.send_response(200)
            self.send_header('Content-Length', '100000')
            self.end_headers()
            self.wfile.write(b'x' * 10)
            self.wfile.flush()
            # Holds the connection until the client gives up.
            self.rfile.read(1)
            return
        if p == '/error':
            return self.send(500, b'server error')
        self.send(404, b'unknown')

    def do_POST(self):
        srv = self.server
        data = self.body()
        if self.path == '/upload':
            with srv.lock:
                srv.uploads += 1
                n = srv.uploads
            os.makedirs(os.path.join(srv.dir, 'uploads'), exist_ok=True)
            with open(os.path.join(srv.dir, 'uploads', str(n)), 'wb') as f:
                f.write(data)
            return self.send(200, b'OK')
        if self.path == '/upload-fail':
            return self.send(500, b'')
        if not self.path.startswith('/rpc.html?e=bl'):
            return self.send(404, b'unknown')
        try:
            params, method = xmlrpc.client.loads(srv.layer.decipher(data))
        except Exception as e:  # a request the client got wrong
            return self.send(400, ('bad request: %s' % e).encode())
        with srv.lock:
            with open(os.path.join(srv.dir, 'requests.jsonl'), 'a') as f:
                f.write(json.dumps({'method': method, 'params': to_json(params),
                                    'agent': self.headers.get('User-Agent', ''),
                                    'ctype': self.headers.get('Content-Type', '')},
                               sort_keys=True) + '\n')
        try:
            with open(os.path.join(srv.dir, 'scenario.json')) as f:
                scenario = json.load(f)
        except OSError:
            scenario = {}
        spec = scenario.get(method, {'result': True})
        status = spec.get('status', 200)
        if 'raw_hex' in spec:
            return self.send(status, bytes.fromhex(spec['raw_hex']))
        if 'fault' in spec:
            text = xmlrpc.client.dumps(xmlrpc.client.Fault(1, spec['fault']),
                                       methodresponse=True)
        else:
            text = xmlrpc.client.dumps((to_xmlrpc(spec['result']),), methodresponse=True,
                                       allow_none=False)
        payload = text.encode('utf-8')
        if not srv.tls:
            payload = srv.layer.encipher(payload)
        self.send(status, payload)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument('--dir', required=True)
    ap.add_argument('--key', default='c7Rw2KqZ9dLm4TfX')
    ap.add_argument('--tls', nargs=2, metavar=('CERT', 'KEY'))
    a = ap.parse_args()
    srv = http.server.ThreadingHTTPServer(('127.0.0.1', 0), Handler)
    srv.daemon_threads = True
    srv.dir = a.dir
    srv.layer = Layer(a.key)
    srv.lock = threading.Lock()
    srv.uploads = 0
    srv.tls = a.tls is not None
    if srv.tls:
        ctx = ssl.SSLContext(ssl.PROTOCOL_TLS_SERVER)
        ctx.load_cert_chain(a.tls[0], a.tls[1])
        srv.socket = ctx.wrap_socket(srv.socket, server_side=True)
    print('PORT %d' % srv.server_address[1], flush=True)
    srv.serve_forever()


if __name__ == '__main__':
    main()
