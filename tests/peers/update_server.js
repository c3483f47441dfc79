// An HTTPS server on loopback standing in for the maker's firmware servers in the updater tests.
//
// usage: node update_server.js CERT KEY ROUTES LOG OTHER_CERT OTHER_KEY PORTS
// Prints the port it listens on as its first line: on 127.0.0.1, and on ::1 too where the system
// has it, so that "localhost" reaches it whichever address a client tries first. Before that it
// writes PORTS, a JSON object with the ports of two more servers on loopback:
//   silent     accepts connections and never answers, not even the TLS handshake
//   otherCert  the same routes, served with OTHER_CERT and OTHER_KEY
// ROUTES is a JSON file, read again at every request, mapping a request path to what the server
// does:
//   status     reply status (200)
//   body       reply body text, or
//   file       path of a file sent as the body
//   redirect   send 302 to this address instead
//   stall      "headers": never answer; a number N: send the headers and N body bytes, then wait
//   breakAfter send the headers (with the full length) and this many body bytes, then cut
//   dripMs     send the body in 8 pieces, this many milliseconds apart
//   endless    send 8192-byte pieces for ever, without a length (every dripMs ms, if given)
//   length     the Content-Length declared, whatever the body
// Every request is appended to LOG as one JSON line: method, path, type, body.
'use strict';
const fs = require('fs');
const https = require('https');

const net = require('net');

const [certPath, keyPath, routesPath, logPath, otherCertPath, otherKeyPath, portsPath] =
    process.argv.slice(2);

function bodyOf(route) {
    if (route.file !== undefined) return fs.readFileSync(route.file);
    return Buffer.from(route.body || '');
}

function answer(route, res) {
    if (route.redirect !== undefined) {
        res.writeHead(302, {Location: route.redirect});
        res.end();
        return;
    }
    if (route.stall === 'headers') return;
    const status = route.status || 200;
    const headers = {'Content-Type': 'application/octet-stream'};
    if (route.endless) {
        res.writeHead(status, headers);
        const piece = Buffer.alloc(8192, 'x');
        const next = () => {
            if (res.destroyed) return;
            if (route.dripMs !== undefined) {
                res.write(piece);
                setTimeout(next, route.dripMs);
            } else if (res.write(piece)) {
                setImmediate(next);
            } else {
                res.once('drain', next);
            }
        };
        res.on('close', () => res.destroy());
        next();
        return;
    }
    if (route.file !== undefined && route.stall === undefined && route.breakAfter === undefined &&
        route.dripMs === undefined) {
        // Streamed, so that large images need no memory here either.
        headers['Content-Length'] = fs.statSync(route.file).size;
        res.writeHead(status, headers);
        fs.createReadStream(route.file).pipe(res);
        return;
    }
    const body = bodyOf(route);
    headers['Content-Length'] = route.length !== undefined ? route.length : body.length;
    res.writeHead(status, headers);
    if (typeof route.stall === 'number') {
        res.write(body.subarray(0, route.stall));
    } else if (route.breakAfter !== undefined) {
        res.write(body.subarray(0, route.breakAfter), () => res.socket.destroy());
    } else if (route.dripMs !== undefined) {
        const piece = Math.ceil(body.length / 8);
        let sent = 0;
        const next = () => {
            res.write(body.subarray(sent, sent + piece));
            sent += piece;
            if (sent >= body.length) res.end();
            else setTimeout(next, route.dripMs);
        };
        next();
    } else {
        res.end(body);
    }
}

function serve(req, res) {
    const chunks = [];
    req.on('data', (chunk) => chunks.push(chunk));
    req.on('end', () => {
        fs.appendFileSync(logPath, JSON.stringify({
            method: req.method,
            path: req.url,
            type: req.headers['content-type'] || '',
            body: Buffer.concat(chunks).toString(),
        }) + '\n');
        const route = JSON.parse(fs.readFileSync(routesPath))[req.url];
        if (route === undefined) {
            res.writeHead(404);
            res.end('no such path');
            return;
        }
        answer(route, res);
    });
}

// Listens on 127.0.0.1 and, where it can, on the same port of ::1; then calls ready(port).
function listenOnLoopback(makeServer, ready) {
    const server = makeServer();
    server.listen(0, '127.0.0.1', () => {
        const port = server.address().port;
        const server6 = makeServer();
        server6.on('error', () => ready(port));
        server6.listen(port, '::1', () => ready(port));
    });
}

const tls = {cert: fs.readFileSync(certPath), key: fs.readFileSync(keyPath)};
const otherTls = {cert: fs.readFileSync(otherCertPath), key: fs.readFileSync(otherKeyPath)};
const held = [];
const silent = net.createServer((socket) => held.push(socket));
silent.listen(0, '127.0.0.1', () => {
    listenOnLoopback(() => https.createServer(otherTls, serve), (otherPort) => {
        fs.writeFileSync(portsPath, JSON.stringify({silent: silent.address().port,
                                                    otherCert: otherPort}));
        listenOnLoopback(() => https.createServer(tls, serve), (port) => console.log(String(port)));
    });
});
process.on('SIGTERM', () => process.exit(0));
