// What the web tests share: the stream's bundles built here from the wire
// format as the README's table gives it (not from the tap's code), a pcap
// capture of them for trackosc-replay, programs started and ended by
// process id, and a check list. They run in a private network namespace
// (tests/support/hermetic.sh), so the ports are fixed.
"use strict";

const { spawn } = require("child_process");
const dgram = require("dgram");
const fs = require("fs");
const net = require("net");

// One controller's rows in bundle order, and each row's OSC type.
const ITEMS = ["p/x", "p/y", "p/z", "j/x", "j/y", "t/t", "b/1", "b/2", "b/3", "b/4", "b/s", "b/b", "b/j",
  "r/x", "r/y", "r/z", "r/q", "0/0", "0/1", "0/2", "1/0", "1/1", "1/2", "2/0", "2/1", "2/2"];
const TYPES = "fffiiiiiiiiiifffffffffffff";
const ADDRESSES = ["l", "r"].flatMap((h) => ITEMS.map((i) => `/${h}/${i}`));

// A hand as the README names its rows; the 26 values in bundle order.
function handValues(h) {
  const b = h.buttons ?? {};
  return [...h.position, ...(h.joystick ?? [0, 0]), h.trigger ?? 0,
    ...["1", "2", "3", "4", "start", "bumper", "joystick"].map((k) => b[k] ?? 0),
    ...(h.quaternion ?? [0, 0, 0, 1]), ...(h.matrix ?? [1, 0, 0, 0, 1, 0, 0, 0, 1])];
}

// The 1056-byte bundle: "#bundle\0", time tag 1, then 52 elements of 20
// bytes: size 16, the address and two NULs, ",f\0\0" or ",i\0\0", the value
// big-endian.
function bundle(values) {
  const out = Buffer.alloc(1056);
  out.write("#bundle\0", 0, "latin1");
  out.writeUInt32BE(0, 8);
  out.writeUInt32BE(1, 12);
  values.forEach((v, k) => {
    const at = 16 + 20 * k;
    out.writeInt32BE(16, at);
    out.write(ADDRESSES[k], at + 4, "latin1");
    out.write(`,${TYPES[k % 26]}`, at + 12, "latin1");
    if (TYPES[k % 26] === "f") out.writeFloatBE(v, at + 16);
    else out.writeInt32BE(v, at + 16);
  });
  return out;
}

const bundleOf = (left, right) => bundle([...handValues(left), ...handValues(right)]);

// A pcap file (nanosecond stamps, link type 101: raw IPv4) of `datagrams`,
// one every `periodMs`, from 127.0.0.1:40000 to 127.0.0.1:7022.
function writePcap(path, datagrams, periodMs = 4) {
  const parts = [];
  const header = Buffer.alloc(24);
  header.writeUInt32LE(0xa1b23c4d, 0);
  header.writeUInt16LE(2, 4);
  header.writeUInt16LE(4, 6);
  header.writeUInt32LE(65535, 16);
  header.writeUInt32LE(101, 20);
  parts.push(header);
  datagrams.forEach((payload, i) => {
    const ns = BigInt(1_700_000_000) * 1_000_000_000n + BigInt(Math.round(i * periodMs * 1e6));
    const ip = Buffer.alloc(28);
    ip.writeUInt8(0x45, 0);
    ip.writeUInt16BE(28 + payload.length, 2);
    ip.writeUInt8(64, 8);
    ip.writeUInt8(17, 9);
    ip.writeUInt32BE(0x7f000001, 12);
    ip.writeUInt32BE(0x7f000001, 16);
    let sum = 0;
    for (let k = 0; k < 20; k += 2) sum += ip.readUInt16BE(k);
    while (sum > 0xffff) sum = (sum & 0xffff) + (sum >> 16);
    ip.writeUInt16BE(~sum & 0xffff, 10);
    ip.writeUInt16BE(40000, 20);
    ip.writeUInt16BE(7022, 22);
    ip.writeUInt16BE(8 + payload.length, 24);  // UDP checksum 0: none
    const record = Buffer.alloc(16);
    record.writeUInt32LE(Number(ns / 1_000_000_000n), 0);
    record.writeUInt32LE(Number(ns % 1_000_000_000n), 4);
    record.writeUInt32LE(28 + payload.length, 8);
    record.writeUInt32LE(28 + payload.length, 12);
    parts.push(record, ip, payload);
  });
  fs.writeFileSync(path, Buffer.concat(parts));
}

const failures = [];
function check(condition, what) {
  if (!condition) {
    failures.push(what);
    console.error(`FAIL: ${what}`);
  }
  return condition;
}

// A program started for a test, ended by its process id.
function start(argv, name = argv[0]) {
  const p = spawn(argv[0], argv.slice(1), { stdio: ["ignore", "ignore", "pipe"] });
  p.stderrText = "";
  p.stderr.on("data", (d) => { p.stderrText += d; });
  p.exited = new Promise((resolve) => p.on("exit", (code, signal) => resolve({ code, signal })));
  p.label = name;
  return p;
}

async function stop(p, signal = "SIGTERM") {
  if (p.exitCode === null && p.signalCode === null) process.kill(p.pid, signal);
  const timer = setTimeout(() => { if (p.exitCode === null) process.kill(p.pid, "SIGKILL"); }, 10000);
  const result = await p.exited;
  clearTimeout(timer);
  return result;
}

const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Waits until something accepts TCP connections on 127.0.0.1:`port`.
async function waitForTcp(port, ms = 10000) {
  const end = Date.now() + ms;
  while (Date.now() < end) {
    const ok = await new Promise((resolve) => {
      const s = net.connect(port, "127.0.0.1", () => { s.destroy(); resolve(true); });
      s.on("error", () => resolve(false));
    });
    if (ok) return true;
    await sleep(50);
  }
  return false;
}

// Sends `datagrams` to 127.0.0.1:7022, one every `periodMs`, from one socket.
async function sendPaced(datagrams, periodMs = 4, socket = null) {
  const s = socket ?? dgram.createSocket("udp4");
  const t0 = performance.now();
  for (let i = 0; i < datagrams.length; ++i) {
    const due = t0 + i * periodMs;
    while (performance.now() < due) await sleep(Math.max(0, Math.min(2, due - performance.now())));
    await new Promise((resolve) => s.send(datagrams[i], 7022, "127.0.0.1", resolve));
  }
  if (!socket) s.close();
}

// Debian's Chromium, headless, with nothing of its own on the network.
const CHROMIUM = {
  executablePath: "/usr/bin/chromium",
  headless: true,
  args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
    "--disable-component-update", "--disable-sync",
    ...(process.getuid && process.getuid() === 0 ? ["--no-sandbox"] : [])],
};

function finish(what) {
  if (failures.length) {
    console.error(`${failures.length} checks failed`);
    process.exit(1);
  }
  console.log(`all checks passed: ${what}`);
  process.exit(0);
}

module.exports = { ADDRESSES, TYPES, bundle, bundleOf, handValues, writePcap, check, failures, start, stop, sleep,
  waitForTcp, sendPaced, CHROMIUM, finish };
