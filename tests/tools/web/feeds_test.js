// The WebSocket feeds of trackosc-tap --web, read by consumers we did not
// write: osc.js (its WebSocketPort, which takes one OSC packet per message)
// must decode every shape from the WebSocket exactly as it decodes the same
// shape from a UDP destination of the same tap; ws reads the json feed,
// whose every field is checked against the bundle sent, written out here by
// hand, NaN and infinities as null; the stats feed against what was sent;
// and the maps feed, field by field, against the raw datagrams the same tap
// forwarded over UDP and the map's outputs worked out here by hand.
//
// Usage: node feeds_test.js BIN_DIR NODE_MODULES {osc|json|maps}
"use strict";

const fs = require("fs");
const os = require("os");
const path = require("path");
const util = require("util");
const dgram = require("dgram");
const [bin, modules, which] = process.argv.slice(2);
const osc = require(path.join(modules, "osc"));
const WebSocket = require(path.join(modules, "ws"));
const t = require("./support");
const { check } = t;

const SHAPES = { raw: 7101, float: 7102, hands: 7103, wekinator: 7104 };

// Bundle i: every value different from bundle to bundle, a NaN, both
// infinities, and integers that would not survive a float16.
function sample(i) {
  const hand = (sign) => ({
    position: [sign * (i + 0.5), 100 + i / 4, -350.125],
    joystick: [i % 256, 255 - (i % 256)], trigger: (i * 7) % 256,
    buttons: { 1: i % 2, 2: (i >> 1) % 2, 3: 0, 4: 1, start: 0, bumper: 1, joystick: i % 3 === 0 ? 1 : 0 },
    quaternion: [0.5, -0.5, 0.5, -0.5], matrix: [NaN, Infinity, -Infinity, 0, 1, 0, 0, 0, 1e-20],
  });
  return [hand(-1), hand(1)];
}

// osc.js gives time tag 1 ("immediately") as the time it decoded it: left out.
function withoutNow(packet) {
  if (packet.timeTag) {
    check(packet.timeTag.raw[0] === 0 && packet.timeTag.raw[1] === 1, "time tag 1");
    return { ...packet, timeTag: packet.timeTag.raw };
  }
  return packet;
}

async function openSocket(url, options = {}) {
  const ws = new WebSocket(url, options);
  await new Promise((resolve, reject) => { ws.on("open", resolve); ws.on("error", reject); });
  return ws;
}

async function caseOsc() {
  const tap = t.start([path.join(bin, "trackosc-tap"), "--web",
    ...Object.entries(SHAPES).flatMap(([shape, port]) => ["--to", `${port}/${shape}`])]);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  const opts = { metadata: true, unpackSingleArgs: false };
  const got = {};
  const ports = [];
  const listen = (name, port) => {
    got[name] = [];
    port.on("osc", (packet) => got[name].push(withoutNow(packet)));
    port.on("raw", (data) => { (got[`${name} bytes`] ??= []).push(Buffer.from(data)); });
    port.on("error", (e) => check(false, `${name}: osc.js reports ${e.message ?? e}`));
    ports.push(port);
    port.open();
  };
  for (const [shape, port] of Object.entries(SHAPES)) {
    // Room for seconds of the stream: this one process reads nine feeds.
    const socket = dgram.createSocket({ type: "udp4", recvBufferSize: 4 << 20 });
    await new Promise((resolve) => socket.bind(port, "127.0.0.1", resolve));
    listen(`udp ${shape}`, new osc.UDPPort({ socket, ...opts }));
    listen(`ws /${shape}`, new osc.WebSocketPort({ url: `ws://127.0.0.1:7022/${shape}`, ...opts }));
  }
  listen("ws /", new osc.WebSocketPort({ url: "ws://127.0.0.1:7022/", ...opts }));
  await t.sleep(1000);
  const sent = Array.from({ length: 200 }, (_, i) => t.bundleOf(...sample(i)));
  await t.sendPaced(sent);
  // This one process reads nine feeds: on a busy machine its loop may be
  // seconds behind what the tap sent, and the counts are judged once each
  // feed has all, or none comes for a second.
  const counts = () => Object.keys(got).filter((k) => !k.endsWith(" bytes")).map((k) => got[k].length);
  for (let last = null, quiet = 0; quiet < 1000 && !counts().every((n) => n >= sent.length); quiet += 50) {
    const now = counts().join();
    if (now !== last) quiet = 0;
    last = now;
    await t.sleep(50);
  }

  const decodedSent = sent.map((d) => withoutNow(osc.readPacket(new Uint8Array(d), opts)));
  for (const shape of Object.keys(SHAPES)) {
    const udp = got[`udp ${shape}`], ws = got[`ws /${shape}`];
    check(udp.length === sent.length, `${shape}: ${udp.length} of ${sent.length} bundles over UDP ` +
      `(${JSON.stringify(udp.slice(0, 3).map((p) => p.packets?.[0]?.args ?? p.args?.[0]))})`);
    check(ws.length === sent.length, `${shape}: ${ws.length} of ${sent.length} over the WebSocket`);
    const differ = ws.findIndex((p, k) => !util.isDeepStrictEqual(p, udp[k]));
    check(differ < 0, `${shape}: osc.js decodes the WebSocket's packets as the UDP ones (first difference at ${differ}:` +
      ` ${JSON.stringify(ws[differ])} against ${JSON.stringify(udp[differ])})`);
  }
  check(util.isDeepStrictEqual(got["ws /raw"], decodedSent) && util.isDeepStrictEqual(got["ws /"], decodedSent),
    "raw on / and /raw: what osc.js decodes from the bundles sent");
  const bytes = got["ws /raw bytes"] ?? [];
  check(bytes.length === sent.length && bytes.every((b, k) => b.equals(sent[k])), "raw: the datagrams byte for byte");
  // Addresses and types of each shape, from the README's table.
  const first = (name) => got[name][0];
  const hands = first("ws /hands");
  check(hands?.packets?.length === 2 && hands.packets[0].address === "/l" && hands.packets[1].address === "/r" &&
        hands.packets.every((m) => m.args.length === 26 && m.args.every((a) => a.type === "f")),
  "hands: a bundle of /l and /r with 26 floats each");
  const wek = first("ws /wekinator");
  check(wek?.address === "/wek/inputs" && wek.args.length === 52 && wek.args.every((a) => a.type === "f"),
    "wekinator: /wek/inputs with 52 floats");
  const floats = first("ws /float");
  check(floats?.packets?.length === 52 && floats.packets.every((m, k) => m.address === t.ADDRESSES[k] && m.args[0].type === "f"),
    "float: the 52 addresses, each one float");
  check(Object.is(floats?.packets?.[17]?.args[0].value, NaN) && floats.packets[18].args[0].value === Infinity,
    "float: NaN and infinity arrive as such");

  for (const p of ports) p.close();
  // A capped feed: @10 gives about 10 a second, not every bundle.
  const capped = [];
  const ws = await openSocket("ws://127.0.0.1:7022/json@10");
  ws.on("message", (m) => capped.push(m));
  await t.sendPaced(Array.from({ length: 500 }, (_, i) => t.bundleOf(...sample(i))));
  ws.close();
  // 2 s at 10 a second. The bounds take a scheduler's hiccup of a second
  // either way and still catch a cap that is ignored (500) or stuck.
  check(capped.length >= 8 && capped.length <= 32, `/json@10 over 2 s: ${capped.length} messages`);
  const { code } = await t.stop(tap, "SIGINT");
  check(code === 0, `the tap ends with 0: ${tap.stderrText}`);
}

// What /json must say of sample(i), written out by hand.
function expectedJson(i) {
  const hand = (sign) => ({
    position: { x: sign * (i + 0.5), y: 100 + i / 4, z: -350.125 },
    joystick: { x: i % 256, y: 255 - (i % 256) }, trigger: (i * 7) % 256,
    buttons: { 1: i % 2, 2: (i >> 1) % 2, 3: 0, 4: 1, start: 0, bumper: 1, joystick: i % 3 === 0 ? 1 : 0 },
    quaternion: { x: 0.5, y: -0.5, z: 0.5, w: -0.5 },
    // The float32 nearest 1e-20, written as the shortest decimal that
    // reads back as that float32: "1e-20".
    matrix: [[null, null, null], [0, 1, 0], [0, 0, 1e-20]],
  });
  return { left: hand(-1), right: hand(1) };
}

async function caseJson() {
  const tap = t.start([path.join(bin, "trackosc-tap"), "--web"]);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  const texts = [], stats = [];
  const binary = [];
  const json = await openSocket("ws://127.0.0.1:7022/json");
  json.on("message", (m, isBinary) => { texts.push(m.toString()); binary.push(isBinary); });
  const st = await openSocket("ws://127.0.0.1:7022/stats");
  st.on("message", (m) => stats.push(JSON.parse(m.toString())));
  const s = dgram.createSocket("udp4");
  const before = Date.now();
  await t.sendPaced(Array.from({ length: 100 }, (_, i) => t.bundleOf(...sample(i))), 4, s);
  for (const junk of [Buffer.from("junk"), Buffer.alloc(1056)])
    await new Promise((resolve) => s.send(junk, 7022, "127.0.0.1", resolve));
  const after = Date.now();
  const port = s.address().port;
  await t.sleep(2500);
  s.close();

  check(texts.length === 100 && binary.every((b) => !b), `json: 100 text frames for 100 bundles (${texts.length})`);
  let bad = 0;
  texts.forEach((text, i) => {
    const o = JSON.parse(text);
    const { time, ...rest } = o;
    if (!check(util.isDeepStrictEqual(rest, expectedJson(i)), `json ${i}: ${text}`) && ++bad > 3) process.exit(1);
    check(typeof time === "number" && time >= before - 1 && time <= after + 1, `json ${i}: receive time ${time} ms`);
  });
  check(/"matrix":\[\[null,null,null\]/.test(texts[0] ?? ""), "NaN and infinities are written null");
  const last = stats[stats.length - 1] ?? {};
  check(last.bundles === 100 && last.malformed === 2 && last.received === 102,
    `stats: 100 bundles, 2 malformed, 102 received: ${JSON.stringify(last)}`);
  check(last.sender === `127.0.0.1:${port}`, `stats: the sender is our socket, 127.0.0.1:${port}: ${last.sender}`);
  check(last.web && last.web.handoff_dropped === 0 && last.web.dropped === 0, `stats: nothing dropped: ${JSON.stringify(last.web)}`);
  for (const k of ["gaps", "longest_burst", "bundles_per_second", "messages_per_second", "deviation_p50_us",
    "deviation_p99_us", "senders"])
    check(typeof last[k] === "number", `stats: ${k} is a number: ${last[k]}`);
  json.close();
  st.close();
  const { code } = await t.stop(tap, "SIGINT");
  check(code === 0, `the tap ends with 0: ${tap.stderrText}`);
}

// A map of outputs whose values are worked out here from the raw values:
// as they are, scaled, derived, NaN and infinity, an int row; a second
// destination that nobody listens on, its datagrams refused or sent.
const MAP = (first) => `name = "tuning"
[[output]]
to = "7201"
  [[output.message]]
  address = "${first}"
  from = "left.position.x"
  [[output.message]]
  address = "/x/scaled"
  from = "/l/p/x"
  scale = [-600.0, 600.0, 0.0, 1.0]
  [[output.message]]
  address = "/distance"
  from = "hands.distance"
  [[output.message]]
  address = "/m00"
  from = "left.matrix.0.0"
  [[output.message]]
  address = "/m01"
  from = "left.matrix.0.1"
  [[output.message]]
  address = "/trigger"
  from = "right.trigger"
  type = "int"
[[output]]
to = "7202"
bundle = false
  [[output.message]]
  address = "/y/smooth"
  from = "left.position.y"
  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }
${MIDI}`;

// Where the build has JACK: a MIDI port on a server that is not running,
// so that the feed must show it waiting and count what it lost. Both
// sources hold still: the controller sends once, the note sounds once.
const MIDI = process.env.TRACKOSC_WEB_MIDI !== "jack" ? "" : `[[midi]]
port = "tuning-midi"
api = "jack"
  [[midi.message]]
  name = "bumper"
  cc = 1
  channel = 2
  from = "right.button.bumper"
  [[midi.message]]
  note = 36
  channel = 10
  from = "left.button.4"
  velocity = 90
`;
if (MIDI) process.env.JACK_DEFAULT_SERVER = `trackosc-web-maps-${process.pid}`;

// Value k of a raw bundle, as its type says.
function rawValue(d, k) {
  const at = 16 + 20 * k + 16;
  return t.TYPES[k % 26] === "f" ? d.readFloatBE(at) : d.readInt32BE(at);
}

// What each output of MAP must say for raw bundle `d`: [value, source].
function expectedOutputs(d) {
  const lx = rawValue(d, 0), trigger = rawValue(d, 26 + 5);
  const dx = lx - rawValue(d, 26), dy = rawValue(d, 1) - rawValue(d, 27), dz = rawValue(d, 2) - rawValue(d, 28);
  const nan = (v) => (Number.isFinite(v) ? v : null);
  const distance = Math.fround(Math.sqrt(dx * dx + dy * dy + dz * dz));
  return [[lx, lx], [Math.fround((lx - -600) / 1200), lx], [distance, distance],
    [nan(rawValue(d, 17)), nan(rawValue(d, 17))], [nan(rawValue(d, 18)), nan(rawValue(d, 18))], [trigger, trigger]];
}

async function caseMaps() {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-maps-"));
  const file = path.join(work, "tuning.toml");
  fs.writeFileSync(file, MAP("/x"));
  const raw = [], mapped = [];
  const sockets = await Promise.all([[7101, raw], [7201, mapped]].map(async ([port, into]) => {
    const socket = dgram.createSocket({ type: "udp4", recvBufferSize: 4 << 20 });
    socket.on("message", (m) => into.push(m));
    await new Promise((resolve) => socket.bind(port, "127.0.0.1", resolve));
    return socket;
  }));
  const tap = t.start([path.join(bin, "trackosc-tap"), "--web", "--to", "7101", "--map", file]);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  check(/\/maps/.test(tap.stderrText), `the tap names the /maps feed: ${tap.stderrText}`);
  const texts = [], binary = [];
  const ws = await openSocket("ws://127.0.0.1:7022/maps");
  ws.on("message", (m, isBinary) => { texts.push(m.toString()); binary.push(isBinary); });
  const before = Date.now();
  await t.sendPaced(Array.from({ length: 100 }, (_, i) => t.bundleOf(...sample(i))));
  const after = Date.now();
  await t.sleep(500);

  check(texts.length === 100 && binary.every((b) => !b), `maps: 100 text frames for 100 bundles (${texts.length})`);
  check(raw.length === 100 && mapped.length === 100, `UDP: 100 raw and 100 mapped datagrams (${raw.length}, ${mapped.length})`);
  const frames = texts.map((text) => JSON.parse(text));
  const outputs = [["/x", "left.position.x", []], ["/x/scaled", "left.position.x", ["scale"]],
    ["/distance", "hands.distance", []], ["/m00", "left.matrix.0.0", []], ["/m01", "left.matrix.0.1", []],
    ["/trigger", "right.trigger", []], ["/y/smooth", "left.position.y", ["smooth"]]];
  let bad = 0;
  frames.forEach((f, i) => {
    const m = f.maps?.[0];
    const what = `maps ${i}: ${texts[i]}`;
    if (!check(f.maps?.length === 1 && m.name === "tuning" && m.outputs.length === outputs.length, what)) return;
    check(typeof f.time === "number" && f.time >= before - 1 && f.time <= after + 1, `maps ${i}: receive time ${f.time} ms`);
    m.outputs.forEach((o, k) => check(o.address === outputs[k][0] && o.source === outputs[k][1] &&
      util.isDeepStrictEqual(o.steps, outputs[k][2]), `maps ${i}: output ${k} named ${JSON.stringify(o)}`));
    // JSON's shortest form of a float32 reads back as that float32.
    const f32 = (v) => (v === null ? null : Math.fround(v));
    expectedOutputs(raw[i] ?? Buffer.alloc(1056)).forEach(([value, source], k) => {
      const o = m.outputs[k];
      if (!check(Object.is(f32(o.value), value) && Object.is(f32(o.source_value), source),
        `maps ${i}: ${o.address} ${o.value} (source ${o.source_value}), worked out ${value} (source ${source})`) && ++bad > 5)
        process.exit(1);
    });
    // The filter starts at its input, then lags behind the rising ramp.
    const smooth = m.outputs[6];
    check(i === 0 ? smooth.value === smooth.source_value : smooth.value < smooth.source_value,
      `maps ${i}: /y/smooth ${smooth.value} beside its source ${smooth.source_value}`);
  });
  const last = frames[frames.length - 1]?.maps?.[0]?.destinations ?? [];
  check(last.length === 2 && last[0].to === "7201" && last[0].sent === 100 && last[0].refused === 0 &&
    last[0].dropped === 0 && last[0].reachable, `maps: 7201 sent 100, as received: ${JSON.stringify(last[0])}`);
  // Nobody listens on 7202: each of the 100 counted once, as sent or refused.
  check(last[1]?.to === "7202" && last[1].sent + last[1].refused + last[1].dropped === 100 && last[1].refused > 0,
    `maps: 7202's 100 datagrams counted: ${JSON.stringify(last[1])}`);

  const midi = frames[frames.length - 1]?.maps?.[0]?.midi;
  const midiWanted = (want) => {
    const p = midi?.[0];
    return !MIDI ? util.isDeepStrictEqual(midi, []) : midi?.length === 1 && p.port === "tuning-midi" && p.api === "jack" &&
      p.connect === null && p.open === false && /^waiting: .*JACK/.test(p.state) && p.sent === 0 && p.dropped === 2 &&
      util.isDeepStrictEqual(p.messages, want);
  };
  const midiMessages = [{ message: "cc = 1 on channel 2", channel: 2, source: "right.button.bumper", name: "bumper", value: 1 },
    { message: "note = 36 on channel 10", channel: 10, source: "left.button.4", name: null, value: 90 }];
  check(midiWanted(midiMessages), `maps: the MIDI port waits for its server, its 2 messages dropped: ${JSON.stringify(midi)}`);

  // Saved by a write and a rename: the feed names the new output once the
  // tap has applied it, and the destination's count goes on from 100.
  fs.writeFileSync(`${file}.new`, MAP("/x/renamed"));
  fs.renameSync(`${file}.new`, file);
  const renamed = () => JSON.parse(texts[texts.length - 1]).maps[0].outputs[0].address === "/x/renamed";
  for (let tries = 0; tries < 200 && !renamed(); ++tries) {
    await t.sendPaced([t.bundleOf(...sample(tries))]);
    await t.sleep(50);
  }
  await t.sleep(500);
  const reloaded = JSON.parse(texts[texts.length - 1]).maps[0];
  check(reloaded.outputs[0].address === "/x/renamed" && reloaded.outputs[1].address === "/x/scaled",
    `after the reload the feed names /x/renamed: ${JSON.stringify(reloaded.outputs.slice(0, 2))}`);
  check(texts.length === mapped.length && reloaded.destinations[0].sent === mapped.length && mapped.length > 100,
    `after the reload, 7201's count goes on: ${JSON.stringify(reloaded.destinations[0])}, ${mapped.length} received, ` +
    `${texts.length} frames`);
  // The port outlives the reload, and the unchanged rules send nothing again.
  const midiAfter = reloaded.midi;
  check(!MIDI ? util.isDeepStrictEqual(midiAfter, []) : midiAfter?.[0]?.dropped === 2 && midiAfter[0].sent === 0,
    `after the reload the MIDI port's counts go on: ${JSON.stringify(midiAfter)}`);
  ws.close();
  const { code } = await t.stop(tap, "SIGINT");
  check(code === 0, `the tap ends with 0: ${tap.stderrText}`);
  for (const s of sockets) s.close();
  fs.rmSync(work, { recursive: true, force: true });
}

(async () => {
  await ({ osc: caseOsc, json: caseJson, maps: caseMaps })[which]();
  t.finish(`the ${which} feeds`);
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
