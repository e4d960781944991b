// One object of the network module, two threads: a table of races, each row
// a script class that names an object and the two calls its threads make on
// it, many times over. Every row runs the same way: a request to the
// script's server reaches "DoAction" on a pool thread, which makes the
// row's object, starts a second thread, lets both begin together and call
// their method (a refused call, the engine's SyncException, counts as not
// made), and once both are over checks the object's state against the
// calls that were made. The test reads the answer by its framing alone
// (one head, chunks, the final chunk, then the answer to a second request
// on the same connection, so no byte may follow the final chunk) and hands
// head and body to the row's judge. A row whose object is the response
// itself is judged by what the answer holds.
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>

#include <chrono>
#include <cstdlib>
#include <string>

#include "HttpPeer.h"
#include "ServerHost.h"

namespace {
namespace QM_FILE_ID {

using httppeer::RawClient;
using httppeer::ServeOnFreePort;

// The script's table of rows works like this: start registers one instance of each row class under
// its name, builds the "door" and "client" WebSocket modules and the "shared" server with four
// pool threads, and routes "race" to Race, "ping" to Pong and "ws" to door. Race.DoAction runs on
// a pool thread and stores a Record per row name under recordsLock, where a later round overwrites
// it. judge, called from the test's thread once the answer is read, returns that stored verdict
// when it is not empty and only otherwise asks the row's own judge. Each side makes 400 calls
// unless the row sets na or nb.
constexpr const char* kScript = R"qm(import QMHttp.code;
var server = null;
var door = null;
var client = null;
var pingUrl = "";
var wsUrl = "";
var pong = null;
var rows = new Map();
var records = new Map();
var recordsLock = new Lock();
// The WebSocket modules the rows start stay reachable until the engine goes:
// the engine's end shuts them down itself, and none is left to a collection
// that hands it to a thread of its own just as the engine goes away.
var kept = new Array();
var keptLock = new Lock();

function keep(o) {
    keptLock.lock();
    kept.add(o);
    keptLock.unlock();
    return o;
}

// ---- the driver ----

// One thread's part of a race.
class Side {
    var which = "";
    var row = null;
    var obj = null;
    var n = 0;
    var ok = new Array();    // the calls neither refused nor failed, by index
    var got = new Array();   // what they answered, in the same order
    var refused = 0;
    var failures = "";
    var ready = new Event();
    var go = false;
    var done = new Event();
}

class Record {
    var row = null;
    var a = null;
    var b = null;
    var verdict = "";
}

function newSide(which, row, obj, n) {
    var side = new Side();
    side.which = which;
    side.row = row;
    side.obj = obj;
    side.n = n;
    return side;
}

// A call that answers false counts as not made, as a refused one does.
function play(side) {
    for (var i = 0; i < side.n; i++) {
        try {
            var r = null;
            if (side.which == "a") { r = side.row.a(side.obj, i); } else { r = side.row.b(side.obj, i); }
            if (r != false) {
                side.ok.add(i);
                side.got.add(r);
            }
        } catch (e) {
            if (strfind(e, "SyncException") == 0) {
                side.refused++;
            } else {
                side.failures += " " + side.which + i + ": " + strsplit(e, "\n").get(0);
            }
        }
    }
}

// The start of a race: b spins until a lets it go, so that both begin at
// once (a read that meets a's store is refused and tried again).
function letGo(side) {
    while (true) {
        try {
            side.go = true;
            return;
        } catch (e) {}
    }
}

function mayGo(side) {
    try {
        return side.go;
    } catch (e) {
        return false;
    }
}

function playB(side) {
    side.ready.endWait(true);
    while (!mayGo(side)) {}
    play(side);
    side.done.endWait(true);
}

class Race {
    function DoAction(req, resp) {
        var name = req.getParm("row");
        var row = rows.get(name);
        if (row == null) {
            flushWith(resp, "no row " + name);
            return;
        }
        var obj = row.make(req, resp);
        var a = newSide("a", row, obj, row.na);
        var b = newSide("b", row, obj, row.nb);
        var verdict = "";
        if (CreateThread(playB, b) == 0) {
            verdict = "no thread";
        } else {
            b.ready.wait();
            letGo(b);
            play(a);
            b.done.wait(200000);
            if (b.done.isTimeOut()) { verdict = "side b never ended"; }
        }
        verdict += a.failures + b.failures;
        if (verdict == "") { verdict = row.check(obj, a, b); }
        var record = new Record();
        record.row = row;
        record.a = a;
        record.b = b;
        record.verdict = verdict;
        recordsLock.lock();
        records.set(name, record);
        recordsLock.unlock();
        row.answer(resp, verdict);
    }
}

// Flushes, again while another thread's call holds the response.
function flushAlways(resp) {
    while (true) {
        try {
            resp.flush();
            return;
        } catch (e) {}
    }
}

function flushWith(resp, verdict) {
    if (verdict == "") { verdict = "ok"; }
    resp.write(verdict);
    flushAlways(resp);
}

// What the test calls with the answer it read: "ok" or what is wrong.
function judge(name, head, body) {
    recordsLock.lock();
    var record = records.get(name);
    recordsLock.unlock();
    if (record == null) { return "no record of " + name; }
    if (record.verdict != "") { return record.verdict; }
    return record.row.judge(record, head, body);
}

// A row: make(req, resp) gives the object, a(o, i) and b(o, i) are the two
// threads' calls, check(o, a, b) answers "" when the object's state is one
// that the calls made (the sides' ok and got) give in some order.
class Row {
    var na = 400;
    var nb = 400;
    function make(req, resp) { return null; }
    function a(o, i) { return true; }
    function b(o, i) { return true; }
    function check(o, a, b) { return ""; }
    function answer(resp, verdict) { flushWith(resp, verdict); }
    function judge(record, head, body) { return body; }
}

class Kit {
    var req = null;
    var resp = null;
    var form = null;
    var part = null;
    var request = null;
    var cookie = null;
    var server = null;
    var base = 0;
}

// ---- helpers of the checks ----

function indexMap(list) {
    var m = new Map();
    for (var k = 0; k < list.size(); k++) { m.set(list.get(k), true); }
    return m;
}

function sameSet(found, wanted) {
    if (found.size() != wanted.size()) { return false; }
    var m = indexMap(found);
    for (var k = 0; k < wanted.size(); k++) {
        if (m.get(wanted.get(k)) == null) { return false; }
    }
    return true;
}

function sameList(x, y) {
    if (x.size() != y.size()) { return false; }
    for (var k = 0; k < x.size(); k++) {
        if (x.get(k) != y.get(k)) { return false; }
    }
    return true;
}

function allEqual(list, value) {
    for (var k = 0; k < list.size(); k++) {
        if (list.get(k) != value) { return false; }
    }
    return true;
}

// The numbers N of the head lines "PREFIXN:...".
function numbered(head, prefix) {
    var found = new Array();
    var lines = strsplit(head, "\r\n");
    for (var k = 1; k < lines.size(); k++) {
        var line = lines.get(k);
        if (strfind(line, prefix) == 0) { found.add(INT(strget(line, strlen(prefix), strfind(line, ":")))); }
    }
    return found;
}

// "" when the body is exactly the pieces "aN;" of a.ok and "bN;" of b.ok,
// each side's in its order.
function piecesMatch(body, a, b) {
    var all = new Array();
    if (body != "") { all = strsplit(body, ";"); }
    var fromA = new Array();
    var fromB = new Array();
    for (var k = 0; k < all.size(); k++) {
        var piece = all.get(k);
        if (piece == "") { continue; }
        var number = INT(strget(piece, 1));
        if (strfind(piece, "a") == 0) { fromA.add(number); } else if (strfind(piece, "b") == 0) { fromB.add(number); } else { return "stray bytes " + piece; }
    }
    if (!sameList(fromA, a.ok)) { return "a's pieces " + fromA.size() + " of " + a.ok.size(); }
    if (!sameList(fromB, b.ok)) { return "b's pieces " + fromB.size() + " of " + b.ok.size(); }
    return "";
}

function text(list, prefix, k) { return prefix + list.get(k); }

// ---- the rows: the response (judged by the answer) ----

class RespHeaders extends Row {
    function make(req, resp) { return resp; }
    function a(o, i) { o.addProperty("X-A-" + i, "a" + i); return true; }
    function b(o, i) { o.addProperty("X-B-" + i, "b" + i); return true; }
    function judge(record, head, body) {
        if (!sameSet(numbered(head, "x-a-"), record.a.ok)) { return "a's headers"; }
        if (!sameSet(numbered(head, "x-b-"), record.b.ok)) { return "b's headers"; }
        return body;
    }
}

class RespWrites extends Row {
    function make(req, resp) { return resp; }
    function a(o, i) { return o.write("a" + i + ";"); }
    function b(o, i) { return o.write("b" + i + ";"); }
    function answer(resp, verdict) { flushAlways(resp); }
    function judge(record, head, body) {
        var wrong = piecesMatch(body, record.a, record.b);
        if (wrong != "") { return wrong; }
        return "ok";
    }
}

// Halfway through, a flushes; writes after it answer false on both sides.
class RespWriteFlush extends RespWrites {
    function a(o, i) {
        if (i == 200) {
            flushAlways(o);
            return false;
        }
        return o.write("a" + i + ";");
    }
    function answer(resp, verdict) {}
}

// The head goes out with b's first write: a's headers in it are those
// added before, a first part of a's.
class RespHeadersWrites extends Row {
    function make(req, resp) { return resp; }
    function a(o, i) { o.addProperty("X-A-" + i, "a" + i); return true; }
    function b(o, i) { return o.write("b" + i + ";"); }
    function answer(resp, verdict) { flushAlways(resp); }
    function judge(record, head, body) {
        var found = numbered(head, "x-a-");
        var first = new Array();
        for (var k = 0; k < found.size() && k < record.a.ok.size(); k++) { first.add(record.a.ok.get(k)); }
        if (!sameSet(found, first)) { return "a's headers are not a first part of a's calls"; }
        return piecesMatch(body, new Side(), record.b) + "ok";
    }
}

// The object is the cookie the response copies while b changes it.
class RespCookie extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.resp = resp;
        kit.cookie = new Cookie("c", "init");
        return kit;
    }
    function a(o, i) { o.resp.addCookie(o.cookie); return true; }
    function b(o, i) { o.cookie.setValue("v" + i); return true; }
    function judge(record, head, body) {
        var values = indexMap(record.b.ok);
        var lines = strsplit(head, "\r\n");
        var count = 0;
        for (var k = 1; k < lines.size(); k++) {
            var line = lines.get(k);
            if (strfind(line, "Set-Cookie:c=") != 0) { continue; }
            count++;
            var value = strget(line, 13, strfind(line, ";"));
            if (value != "init" && values.get(INT(strget(value, 1))) == null) { return "cookie value " + value; }
        }
        if (count != record.a.ok.size()) { return "cookies " + count + " of " + record.a.ok.size(); }
        return body;
    }
}

// ---- the request and its form ----

// Readers only: neither is refused, and each reads what one read alone does.
class RequestMaps extends Row {
    function make(req, resp) { return req; }
    function a(o, i) { var m = o.getAllProperty(); return m.size() + "/" + m.get("x-one"); }
    function b(o, i) { var m = o.getAllParm(); return m.size() + "/" + m.get("p"); }
    function check(o, a, b) {
        if (a.refused + b.refused != 0) { return "readers refused"; }
        if (!allEqual(a.got, this.a(o, 0)) || !allEqual(b.got, this.b(o, 0))) { return "a read differs"; }
        return "";
    }
}

// Both threads' first calls read the body into the form, once.
class RequestForm extends Row {
    function make(req, resp) { return req; }
    function a(o, i) { return o.getPostText("a") + "/" + o.getPostText("f1999"); }
    function b(o, i) { return "" + o.getAllPostText().size(); }
    function check(o, a, b) {
        if (!allEqual(a.got, "1/1999") || !allEqual(b.got, "2002")) { return "a read differs"; }
        if (o.getFormData() != o.getFormData()) { return "two forms"; }
        return "";
    }
}

// The request's form grows on one thread while the other reads it.
class RequestFormGrows extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.req = req;
        kit.form = req.getFormData();
        kit.base = kit.form.getTextCnt();
        return kit;
    }
    function a(o, i) { o.form.addText("t" + i, "v" + i); return true; }
    function b(o, i) { return o.form.getTextName(o.form.getTextCnt() - 1); }
    function check(o, a, b) {
        if (o.form.getTextCnt() != o.base + a.ok.size()) { return "texts " + o.form.getTextCnt(); }
        for (var k = 0; k < a.ok.size(); k++) {
            if (o.form.getTextName(o.base + k) != text(a.ok, "t", k) || o.req.getPostText(text(a.ok, "t", k)) != text(a.ok, "v", k)) {
                return "text " + k;
            }
        }
        var names = new Map();
        for (var k = 0; k < a.ok.size(); k++) { names.set(text(a.ok, "t", k), true); }
        for (var k = 0; k < b.got.size(); k++) {
            if (b.got.get(k) != "f1999" && names.get(b.got.get(k)) == null) { return "read " + b.got.get(k); }
        }
        return "";
    }
}

// A part's file list grows through the form while the part is read.
class MultipartGrows extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.request = new HttpClientRequest();
        kit.form = kit.request.addFormData(2);
        kit.form.addFile("up", "f0", "x");
        kit.form.addFile("up", "f1", "y");
        kit.part = kit.form.getMultiPart("up");
        return kit;
    }
    function a(o, i) { o.form.addFile("up", "g" + i, "d" + i); return true; }
    function b(o, i) { return o.part.getFile(o.part.getFileCount() - 1).getParm("filename"); }
    function check(o, a, b) {
        if (o.part.getFileCount() != 2 + a.ok.size()) { return "files " + o.part.getFileCount(); }
        var names = new Map();
        for (var k = 0; k < a.ok.size(); k++) {
            if (o.part.getFile(2 + k).getParm("filename") != text(a.ok, "g", k)) { return "file " + k; }
            names.set(text(a.ok, "g", k), true);
        }
        for (var k = 0; k < b.got.size(); k++) {
            if (b.got.get(k) != "f1" && names.get(b.got.get(k)) == null) { return "read " + b.got.get(k); }
        }
        return "";
    }
}

// ---- the client ----

class ClientHeaders extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.request = new HttpClientRequest();
        kit.base = kit.request.getAllProperty().size();
        return kit;
    }
    function a(o, i) { o.request.addProperty("X-A-" + i, "a" + i); return true; }
    function b(o, i) { return o.request.getAllProperty().size(); }
    function check(o, a, b) {
        var size = o.request.getAllProperty().size();
        if (size != o.base + a.ok.size()) { return "headers " + size; }
        for (var k = 1; k < b.got.size(); k++) {
            if (b.got.get(k) < b.got.get(k - 1) || b.got.get(k) > size) { return "read " + b.got.get(k); }
        }
        return "";
    }
}

// Each flush sends the headers while the other thread adds more.
class ClientFlushHeaders extends Row {
    var na = 20;
    function make(req, resp) {
        var r = new HttpClientRequest();
        r.setUrl(pingUrl);
        return r;
    }
    function a(o, i) {
        var answer = o.flush();
        if (answer == null) { return "flush: " + o.getErr(); }
        return answer.getData();
    }
    function b(o, i) { o.addProperty("X-B-" + i, "b" + i); return true; }
    function check(o, a, b) {
        if (!allEqual(a.got, "pong")) { return "a flush failed"; }
        for (var k = 0; k < b.ok.size(); k++) {
            if (o.getProperty(text(b.ok, "x-b-", k)) != text(b.ok, "b", k)) { return "header " + k; }
        }
        return "";
    }
}

// The object is the cookie the request copies while b changes it.
class ClientCookie extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.request = new HttpClientRequest();
        kit.cookie = new Cookie("c", "init");
        return kit;
    }
    function a(o, i) { o.request.addCookie(o.cookie); return true; }
    function b(o, i) { o.cookie.setValue("v" + i); return true; }
    function check(o, a, b) {
        if (o.request.getCookieCount() != a.ok.size()) { return "cookies " + o.request.getCookieCount(); }
        var values = new Map();
        for (var k = 0; k < b.ok.size(); k++) { values.set(text(b.ok, "v", k), true); }
        for (var k = 0; k < a.ok.size(); k++) {
            var value = o.request.getCookie(k).getValue();
            if (value != "init" && values.get(value) == null) { return "cookie value " + value; }
        }
        return "";
    }
}

class ClientFormOnce extends Row {
    function make(req, resp) { return new HttpClientRequest(); }
    function a(o, i) { return o.addFormData(1); }
    function b(o, i) { return o.addFormData(1); }
    function check(o, a, b) {
        var form = o.addFormData(1);
        if (!allEqual(a.got, form) || !allEqual(b.got, form)) { return "two forms"; }
        return "";
    }
}

// A GET flush sends the form's texts in its query while b adds texts.
class ClientFlushForm extends Row {
    var na = 20;
    function make(req, resp) {
        var kit = new Kit();
        kit.request = new HttpClientRequest();
        kit.request.setUrl(pingUrl);
        kit.form = kit.request.addFormData(1);
        return kit;
    }
    function a(o, i) {
        var answer = o.request.flush();
        if (answer == null) { return "flush: " + o.request.getErr(); }
        return answer.getData();
    }
    function b(o, i) { o.form.addText("t" + i, "v" + i); return true; }
    function check(o, a, b) {
        if (!allEqual(a.got, "pong")) { return "a flush failed"; }
        if (o.form.getTextCnt() != b.ok.size()) { return "texts " + o.form.getTextCnt(); }
        return "";
    }
}

class ClientResponseMaps extends Row {
    function make(req, resp) {
        var r = new HttpClientRequest();
        r.setUrl(pingUrl);
        return r.flush();
    }
    function a(o, i) { var m = o.getAllProperty(); return m.size() + "/" + m.get("content-type"); }
    function b(o, i) { return this.a(o, i); }
    function check(o, a, b) {
        if (a.refused + b.refused != 0) { return "readers refused"; }
        if (!allEqual(a.got, this.a(o, 0)) || !allEqual(b.got, this.a(o, 0))) { return "a read differs"; }
        return "";
    }
}

// ---- cookies ----

class CookieSealed extends Row {
    function make(req, resp) {
        var c = new Cookie("c", "x");
        c.setValue("init", "key");
        return c;
    }
    function a(o, i) { o.setValue("v" + i, "key"); return true; }
    function b(o, i) { return o.getValue("key"); }
    function check(o, a, b) {
        var last = "init";
        var values = new Map();
        for (var k = 0; k < a.ok.size(); k++) {
            last = text(a.ok, "v", k);
            values.set(last, true);
        }
        if (o.getValue("key") != last) { return "value " + o.getValue("key"); }
        for (var k = 0; k < b.got.size(); k++) {
            if (b.got.get(k) != "init" && values.get(b.got.get(k)) == null) { return "read " + b.got.get(k); }
        }
        return "";
    }
}

class CookieSealedReads extends Row {
    function make(req, resp) {
        var c = new Cookie("c", "x");
        c.setValue("same", "key");
        return c;
    }
    function a(o, i) { return o.getValue("key"); }
    function b(o, i) { return o.getValue("key"); }
    function check(o, a, b) {
        if (a.refused + b.refused != 0) { return "readers refused"; }
        if (!allEqual(a.got, "same") || !allEqual(b.got, "same")) { return "a read differs"; }
        return "";
    }
}

// ---- the server ----

class ServerMime extends Row {
    function make(req, resp) {
        var kit = new Kit();
        kit.server = new HttpServer("race");
        kit.base = kit.server.getMIME().size();
        return kit;
    }
    function a(o, i) { return o.server.addMIME("a" + i, "t/a"); }
    function b(o, i) { return o.server.addMIME("b" + i, "t/b"); }
    function check(o, a, b) {
        var m = o.server.getMIME();
        if (m.size() != o.base + a.ok.size() + b.ok.size()) { return "types " + m.size(); }
        for (var k = 0; k < a.ok.size(); k++) {
            if (m.get(text(a.ok, "a", k)) != "t/a") { return "type a" + k; }
        }
        for (var k = 0; k < b.ok.size(); k++) {
            if (m.get(text(b.ok, "b", k)) != "t/b") { return "type b" + k; }
        }
        return "";
    }
}

// A path taken is refused: adding every path again shows which ones the
// race added.
class ServerActions extends Row {
    function make(req, resp) { return new HttpServer("race"); }
    function a(o, i) { return o.addAction("a" + i, pong); }
    function b(o, i) { return o.addAction("b" + i, pong); }
    function check(o, a, b) {
        var taken = indexMap(a.ok);
        for (var k = 0; k < na; k++) {
            if (o.addAction("a" + k, pong) != (taken.get(k) == null)) { return "path a" + k; }
        }
        taken = indexMap(b.ok);
        for (var k = 0; k < nb; k++) {
            if (o.addAction("b" + k, pong) != (taken.get(k) == null)) { return "path b" + k; }
        }
        return "";
    }
}

// The server starts (on a port of the system's choice) while b configures it.
class ServerStartConfig extends Row {
    function make(req, resp) { return new HttpServer("race"); }
    function a(o, i) {
        if (i == 0) { return o.startServer(0, "127.0.0.1"); }
        return o.getMIME().size();
    }
    function b(o, i) {
        var step = i % 4;
        if (step == 0) { return o.setThreadCount(1 + i % 3); }
        if (step == 1) { return o.setRoot("/tmp", "d" + i); }
        if (step == 2) { return o.addMIME("b" + i, "t/b") || true; }
        return o.setNormalAction("p" + i, "d" + i);
    }
    // a's start may be refused while a setter runs: the server then starts
    // here, once.
    function check(o, a, b) {
        var started = a.ok.size() > 0 && a.ok.get(0) == 0;
        if (o.startServer(0, "127.0.0.1") == started) { return "a start of a server started " + started; }
        if (!o.stopServer()) { return "stop refused"; }
        return "";
    }
}

// ---- the WebSocket module ----

class WsAct {
    function OnRecv(id, op, data, len) { return true; }
}

class WsStartConfig extends Row {
    function make(req, resp) {
        var m = keep(new WebSocketModule("race"));
        m.setWebSocketAction(new WsAct());
        return m;
    }
    function a(o, i) {
        if (i == 0) { return o.start(); }
        return o.getSocketCount() + 1;
    }
    function b(o, i) {
        var step = i % 3;
        if (step == 0) { return o.setThreadCount(1 + i % 2); }
        if (step == 1) { return o.setMaxConnectCount(50 + i); }
        return o.setSockNormalBuflLen(4096, 4096);
    }
    function check(o, a, b) {
        var started = a.ok.size() > 0 && a.ok.get(0) == 0;
        if (o.stop() != started) { return "stop of a module started " + started; }
        return "";
    }
}

class WsStartTwice extends Row {
    var na = 50;
    var nb = 50;
    function make(req, resp) {
        var m = keep(new WebSocketModule("race"));
        m.setWebSocketAction(new WsAct());
        return m;
    }
    function a(o, i) { return o.start(); }
    function b(o, i) { return o.start(); }
    function check(o, a, b) {
        if (a.ok.size() + b.ok.size() != 1) { return "started " + (a.ok.size() + b.ok.size()) + " times"; }
        if (!o.stop()) { return "stop refused"; }
        return "";
    }
}

// The module keeps the first action offered (every call answers true): it
// starts with one.
class WsActionTwice extends Row {
    var na = 50;
    var nb = 50;
    function make(req, resp) { return keep(new WebSocketModule("race")); }
    function a(o, i) { return o.setWebSocketAction(new WsAct()); }
    function b(o, i) { return o.setWebSocketAction(new WsAct()); }
    function check(o, a, b) {
        if (!o.start()) { return "no action"; }
        if (!o.stop()) { return "stop refused"; }
        return "";
    }
}

// connect upgrades the request (its headers, its connection) while b adds
// headers to it; a request upgrades once, a reads it afterwards.
class WsConnectRequest extends Row {
    var na = 50;
    function make(req, resp) {
        var r = new HttpClientRequest();
        r.setUrl(wsUrl);
        return r;
    }
    function a(o, i) {
        if (i > 0) { return o.getProperty("upgrade"); }
        var id = client.connect(o);
        if (id == UINT(-1)) { return "connect failed"; }
        client.closeSocket(id);
        return "connected";
    }
    function b(o, i) { o.addProperty("X-B-" + i, "b" + i); return true; }
    function check(o, a, b) {
        if (a.ok.size() > 0 && a.ok.get(0) == 0 && a.got.get(0) != "connected") { return "a connect failed"; }
        for (var k = 0; k < b.ok.size(); k++) {
            if (o.getProperty(text(b.ok, "x-b-", k)) != text(b.ok, "b", k)) { return "header " + k; }
        }
        return "";
    }
}

class Pong {
    function DoAction(req, resp) {
        resp.write("pong");
        resp.flush();
    }
}

function start(port) {
    rows.set("response_headers", new RespHeaders());
    rows.set("response_writes", new RespWrites());
    rows.set("response_write_flush", new RespWriteFlush());
    rows.set("response_headers_writes", new RespHeadersWrites());
    rows.set("response_cookie", new RespCookie());
    rows.set("request_maps", new RequestMaps());
    rows.set("request_form", new RequestForm());
    rows.set("request_form_grows", new RequestFormGrows());
    rows.set("multipart_grows", new MultipartGrows());
    rows.set("client_headers", new ClientHeaders());
    rows.set("client_flush_headers", new ClientFlushHeaders());
    rows.set("client_cookie", new ClientCookie());
    rows.set("client_form_once", new ClientFormOnce());
    rows.set("client_flush_form", new ClientFlushForm());
    rows.set("client_response_maps", new ClientResponseMaps());
    rows.set("cookie_sealed", new CookieSealed());
    rows.set("cookie_sealed_reads", new CookieSealedReads());
    rows.set("server_mime", new ServerMime());
    rows.set("server_actions", new ServerActions());
    rows.set("server_start_config", new ServerStartConfig());
    rows.set("websocket_start_config", new WsStartConfig());
    rows.set("websocket_start_twice", new WsStartTwice());
    rows.set("websocket_action_twice", new WsActionTwice());
    rows.set("websocket_connect_request", new WsConnectRequest());
    pong = new Pong();
    // A try on a port another process took leaves its modules to the end too.
    if (door != null) { keep(door); }
    if (client != null) { keep(client); }
    pingUrl = "http://127.0.0.1:" + port + "/ping";
    wsUrl = "ws://127.0.0.1:" + port + "/ws";
    door = new WebSocketModule("door");
    door.setWebSocketAction(new WsAct());
    client = new WebSocketModule("client");
    client.setWebSocketAction(new WsAct());
    server = new HttpServer("shared");
    server.setThreadCount(4);
    server.closeFileService();
    if (door.start() && client.start() && server.addAction("race", new Race()) && server.addAction("ping", pong) &&
        server.setWebSocketModule("ws", door) && server.startServer(port, "127.0.0.1")) {
        return "started";
    }
    return "refused";
}

function stop() {
    var stopped = server.stopServer() && door.stop() && client.stop();
    if (stopped) { return "stopped"; }
    return "not stopped";
}

function main() { return 0; }
)qm";

// Every row of the script's table.
constexpr const char* kRows[] = {
    "response_headers",       "response_writes",       "response_write_flush",     "response_headers_writes",
    "response_cookie",        "request_maps",          "request_form",             "request_form_grows",
    "multipart_grows",        "client_headers",        "client_flush_headers",     "client_cookie",
    "client_form_once",       "client_flush_form",     "client_response_maps",     "cookie_sealed",
    "cookie_sealed_reads",    "server_mime",           "server_actions",           "server_start_config",
    "websocket_start_config", "websocket_start_twice", "websocket_action_twice", "websocket_connect_request",
};

// Races per row and run.
constexpr int kRounds = 3;

// The request every row gets: parameters, a header and a url-encoded form
// of 2002 fields ("a" and "b" first): reading the form takes a while, so
// the first reads of two threads meet.
std::string RaceRequest(const std::string& row) {
  // The form starts with a=1 and b=2 and then adds f0=0 through f1999=1999, so it holds 2002
  // fields. RequestForm expects getPostText("a") + "/" + getPostText("f1999") to read "1/1999" and
  // getAllPostText to hold 2002 entries, and RequestFormGrows accepts "f1999" as the last text
  // name read before a adds any.
  std::string form = "a=1&b=2";
  // Each field is appended as "&fN=N". The count of 2000 and the names it yields are the ones the
  // script's checks spell out, so changing either means changing RequestForm and RequestFormGrows
  // too.
  for (int field = 0; field < 2000; ++field) form += "&f" + std::to_string(field) + "=" + std::to_string(field);
  // The query gives the parameters row, p and q, and RequestMaps' b reads the parameter map and
  // "p". X-One is the header RequestMaps' a reads back as "x-one". Content-Length is form.size(),
  // which counts bytes because every character of the form is ASCII.
  return "POST /race?row=" + row +
         "&p=1&q=2 HTTP/1.1\r\nHost: 127.0.0.1\r\nX-One: 1\r\n"
         "Content-Type: application/x-www-form-urlencoded\r\nContent-Length: " +
         std::to_string(form.size()) + "\r\n\r\n" + form;
}

// Answers read off a kept-alive connection by their framing alone: a head
// up to its blank line, then chunks up to the final one.
class AnswerReader {
 public:
  // The reader keeps only the descriptor and never closes it, so the connection that supplied it
  // must outlive the reader, as it does in Race below.
  explicit AnswerReader(int socket) : m_socket(socket) {}

  // False with the reason when the head is not one status line and headers,
  // the body is not chunked, or the connection ends (or the hang guard
  // passes) first.
  bool Read(std::string& head, std::string& body, std::string& why) {
    // Cleared first so that a second Read on the same reader, as Race makes for the ping, starts
    // from empty strings instead of appending to the first answer.
    head.clear();
    body.clear();
    std::string line;
    // rfind at position 0 is a prefix test. The reason quotes at most 40 characters, and substr
    // copes with shorter lines.
    if (!Line(line) || line.rfind("HTTP/1.1 ", 0) != 0) return Fail(why, "no status line: " + line.substr(0, 40));
    head = line;
    // Header lines are joined to the status line with CRLF and no trailing one. The script's
    // numbered and RespCookie.judge split on exactly that "\r\n" and skip element 0 as the status
    // line.
    for (;;) {
      // Running out of bytes, or the hang guard passing, before the blank line arrives ends the
      // read here with only part of the head kept.
      if (!Line(line)) return Fail(why, "the head ended early");
      // An empty line is the blank line that ends the head; it is consumed and not added to head.
      if (line.empty()) break;
      head += "\r\n" + line;
    }
    // This is a plain substring search, so the header must appear with exactly this spelling, case
    // and single space. A head that frames its body with Content-Length instead fails here.
    if (head.find("Transfer-Encoding: chunked") == std::string::npos) return Fail(why, "not chunked");
    // Each pass reads one chunk-size line and then that chunk's data. The loop leaves only through
    // the final chunk or a failure.
    for (;;) {
      if (!Line(line)) return Fail(why, "the body ended early");
      char* end = nullptr;
      // The size is parsed in base 16, so a line "1a" gives 26. Anything after the hex digits,
      // such as a chunk extension, leaves end short of the terminating zero and is rejected below.
      const unsigned long size = std::strtoul(line.c_str(), &end, 16);
      // The empty test is needed because strtoul on "" returns 0 with end at the terminator, which
      // would otherwise pass as the final chunk.
      if (line.empty() || *end != '\0') return Fail(why, "bad chunk size: " + line.substr(0, 40));
      std::string chunk;
      // The chunk's data and its CRLF are read together: "5\r\nhello\r\n" gives size 5 and reads
      // the 7 bytes "hello\r\n", whose bytes 5 and 6 must be CRLF. For the final chunk size is 0,
      // so the 2 bytes must be the blank line right after it, and any trailer header fails here.
      if (!Bytes(size + 2, chunk) || chunk.compare(size, 2, "\r\n") != 0) return Fail(why, "bad chunk end");
      // The final chunk ends the answer. Whatever was already received beyond it stays in
      // m_buffer, for Left and for the next Read.
      if (size == 0) return true;
      // Only the data goes into body, without its CRLF, so the pieces the script writes ("a3;" and
      // the like) are rejoined as one string for piecesMatch.
      body.append(chunk, 0, size);
    }
  }

  // Bytes read past the last answer.
  size_t Left() const { return m_buffer.size(); }

 private:
  // Sets the reason and answers false, so each failing step of Read returns in one expression.
  static bool Fail(std::string& why, const std::string& reason) {
    why = reason;
    return false;
  }

  // Waits at most the hang guard for the socket to become readable, then appends one recv of up to
  // 16384 bytes. A timeout (poll answering 0), a poll error, a closed connection or a recv error
  // all answer false, which every caller turns into a failed read.
  bool Fill() {
    pollfd ready{m_socket, POLLIN, 0};
    // kHangGuard comes from HttpPeer.h. duration_cast truncates it to whole milliseconds, and the
    // count is narrowed to int for poll's timeout.
    const auto guard = std::chrono::duration_cast<std::chrono::milliseconds>(kHangGuard).count();
    if (poll(&ready, 1, static_cast<int>(guard)) <= 0) return false;
    char buffer[16384];
    // One recv may take bytes of more than one answer at once; the extra bytes wait in m_buffer.
    const ssize_t got = recv(m_socket, buffer, sizeof buffer, 0);
    // got of 0 means the peer closed the connection, so an answer cut short fails at once instead
    // of waiting on the guard again.
    if (got <= 0) return false;
    m_buffer.append(buffer, static_cast<size_t>(got));
    return true;
  }

  // Takes one line ending in CRLF off the front of the buffer, filling until one is there. A bare
  // LF does not end a line, and the CRLF is dropped from both line and buffer.
  bool Line(std::string& line) {
    size_t end;
    while ((end = m_buffer.find("\r\n")) == std::string::npos) {
      if (!Fill()) return false;
    }
    line = m_buffer.substr(0, end);
    m_buffer.erase(0, end + 2);
    return true;
  }

  // Takes exactly count bytes off the front of the buffer, filling until that many are held. Bytes
  // beyond count stay buffered.
  bool Bytes(size_t count, std::string& out) {
    while (m_buffer.size() < count) {
      if (!Fill()) return false;
    }
    out = m_buffer.substr(0, count);
    m_buffer.erase(0, count);
    return true;
  }

  // The descriptor the reader polls and reads; it is not owned here.
  int m_socket;
  // Holds the bytes received but not yet consumed. It lives as long as the reader and carries over
  // from one Read to the next, which lets Left see bytes after a final chunk and lets the next
  // Read start with them.
  std::string m_buffer;
};

// One race of row over a new connection: "ok", or what went wrong.
std::string Race(ServerHost& host, int port, const std::string& row) {
  // A new connection per race, so each round's two answers arrive on a connection of their own.
  RawClient connection(port);
  if (!connection.Connected()) return "no connection";
  AnswerReader reader(connection.Descriptor());
  std::string head, body, why;
  // The whole request, head and form, is handed over in one Send call.
  if (!connection.Send(RaceRequest(row))) return "the request was not sent";
  // A framing failure reports the reader's reason. The script is then not asked for a verdict,
  // since judge is called only after both answers have been read.
  if (!reader.Read(head, body, why)) return "the answer: " + why;
  // This catches extra bytes that came in with the same recv as the final chunk.
  if (reader.Left() != 0) return "bytes follow the final chunk";
  // Bytes that follow the final chunk later come before the next answer's
  // head.
  std::string pingHead, pingBody;
  // The second request reuses the connection, so the server must have kept it open after the
  // race's answer; a closed connection fails the next Read.
  if (!connection.Send("GET /ping HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "the next request was not sent";
  // The same reader and buffer read the ping answer, so bytes left over from the race's answer
  // would be parsed first and break its framing.
  if (!reader.Read(pingHead, pingBody, why)) return "the next answer: " + why;
  // The ping answer must be a 200 whose body is exactly "pong", with nothing buffered after it.
  if (pingHead.rfind("HTTP/1.1 200 ", 0) != 0 || pingBody != "pong" || reader.Left() != 0) {
    return "the next answer: " + pingHead.substr(0, 40) + " [" + pingBody + "]";
  }
  // The script's judge turns head and body into a verdict: the record's own verdict when DoAction
  // found one, else the row's judge. The default row judge answers the body, which flushWith wrote
  // as "ok" when check returned "". So "ok" means the calls both sides made agree with both the
  // object's state and the answer.
  return host.Call("judge", {row, head, body});
}

// Each instance gets one row name from kRows as its parameter.
class HttpSharedObjects : public ::testing::TestWithParam<const char*> {};

// Every row gets its own engine, script and server, so a row that fails leaves no state for the
// next one.
TEST_P(HttpSharedObjects, TwoThreadsOnOneObjectLeaveAStateSomeOrderOfTheirCallsGives) {
  // No loggers are kept and the engine's default memory level is used. The destructor awaits the
  // engine's destruction and fails the test if it is refused.
  ServerHost host;
  // LoadAndLink writes the script as main.qm under the host's root and loads and links it. Only
  // after that can start be called.
  ASSERT_TRUE(host.LoadAndLink(kScript));
  // The start lambda succeeds only when the script answers "started" for the port it is handed,
  // and the stop lambda calls the script's stop. When start runs again after a refused try, the
  // script keeps the earlier door and client modules reachable instead of dropping them.
  const int port = ServeOnFreePort([&](int chosen) { return host.Call("start", {std::to_string(chosen)}) == "started"; },
                                   [&] { host.Call("stop"); });
  // The test treats a port of 0 as no start having succeeded, in which case no race could reach a
  // server.
  ASSERT_NE(port, 0);
  // The test runs kRounds races per row. The row's record is overwritten each round, so judge
  // always sees the latest race.
  for (int round = 0; round < kRounds; ++round) {
    const std::string verdict = Race(host, port, GetParam());
    // The round number goes with the failure, so a race that fails only sometimes shows which
    // round it was.
    EXPECT_EQ(verdict, "ok") << "round " << round;
    // The rounds stop after the first failure, so the failure shown is the first one and no
    // further race runs on a state that already went wrong.
    if (verdict != "ok") break;
  }
  // The script answers "stopped" only when the server, door and client all stop. Because the calls
  // are joined with &&, a refused server stop leaves both modules unstopped.
  EXPECT_EQ(host.Call("stop"), "stopped");
}

// Each instance is named after its row. The names hold only lowercase letters and underscores,
// which gtest accepts in test names.
INSTANTIATE_TEST_SUITE_P(Rows, HttpSharedObjects, ::testing::ValuesIn(kRows),
                         [](const ::testing::TestParamInfo<const char*>& row) { return std::string(row.param); });

// startServer on one thread against stopServer on another, on one server,
// round after round with the stop a little later each time: whichever comes
// first, once both have answered the server serves nothing (a stop that
// came first keeps the start from listening), its port is free for the next
// round's server, and a second stop is refused. Other suites may run at the
// same time: a port where something else answers is given up for the next.
constexpr const char* kStartStopScript = R"qm(import QMHttp.code;

class Mark {
    var mark = "";
    function DoAction(req, resp) {
        resp.write(mark);
        resp.flush();
    }
}

class Round {
    var server = null;
    var port = 0;
    var go = false;
    var started = null;
    var ready = new Event();
    var done = new Event();
}

// The answer of the server on port, or null when none answers.
function ask(port) {
    var req = new HttpClientRequest();
    req.setUrl("http://127.0.0.1:" + port + "/mark");
    req.setOutTime(20);
    var resp = req.flush();
    if (resp == null || resp.getStatus() != 200) return null;
    return resp.getData();
}

function newServer(mark) {
    var action = new Mark();
    action.mark = mark;
    var server = new HttpServer();
    server.closeFileService();
    server.setThreadCount(1);
    server.addAction("mark", action);
    return server;
}

function mayGo(round) {
    try {
        return round.go;
    } catch (e) {
        return false;
    }
}

function starter(round) {
    round.ready.endWait(true);
    while (!mayGo(round)) {}
    round.started = round.server.startServer(round.port, "127.0.0.1");
    round.done.endWait(true);
}

// A port where a server of ours answers, or 0.
function ourPort() {
    // Below the system's range of ephemeral ports (from 32768): a port a client
    // socket holds refuses the bind (only logged) and then every connection,
    // which would read as a server that does not answer.
    var port = 20000 + mtime() % 12000;
    for (var tries = 0; tries < 20; tries++) {
        var mark = "probe " + port;
        var server = newServer(mark);
        server.startServer(port, "127.0.0.1");
        var answer = ask(port);
        server.stopServer();
        if (answer == mark) return port;
        port = port + 1;
    }
    return 0;
}

function race() {
    var port = ourPort();
    if (port == 0) return "no port of our own";
    for (var i = 0; i < 300; i++) {
        var mark = "round " + i;
        var round = new Round();
        round.server = newServer(mark);
        round.port = port;
        CreateThread(starter, round);
        round.ready.wait();
        while (true) {
            try {
                round.go = true;
                break;
            } catch (e) {}
        }
        // The stop comes a little later each round, to sweep the start: in
        // fine steps on even rounds, in coarse ones on odd rounds.
        var steps = (i % 60) * 300;
        if (i % 2 == 0) steps = (i % 60) * 10;
        for (var k = 0; k < steps; k++) {}
        var stopped = round.server.stopServer();
        round.done.wait();
        if (!stopped) return "round " + i + ": the first stop was refused";
        if (ask(port) == mark) return "round " + i + ": serving after its stop (started " + round.started + ")";
        if (round.server.stopServer()) return "round " + i + ": stopped twice";
    }
    return "ok";
}

function main() { return 0; }
)qm";

// One call runs all 300 rounds inside the script. Each round puts a new server on the port ourPort
// found and starts it on another thread while this one stops it after a delay that grows with the
// round. It then checks that the port does not answer with the round's mark and that a second stop
// is refused.
TEST(HttpServerStartAgainstStop, NoServerServesAfterAStopThatMetItsStart) {
  // The default host keeps no loggers. The script starts and stops its own servers, so no port is
  // served from the test's side.
  ServerHost host;
  // Loads the start/stop script; its race function is all this test runs.
  ASSERT_TRUE(host.LoadAndLink(kStartStopScript));
  // The script answers "ok" or the first round that broke and how, so the failure message names
  // that round.
  EXPECT_EQ(host.Call("race"), "ok");
}

}  // namespace QM_FILE_ID
}  // namespace
