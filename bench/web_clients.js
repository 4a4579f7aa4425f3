// Clients for bench/web_bench.py, all in Node: Chromium pages of the tap
// (playwright-core, Debian's Chromium) or plain WebSocket clients (ws).
// Prints "ready" once they are connected, runs until standard input ends,
// then prints what the pages measured as one JSON line.
//   pages N PAGE_URL [WS_URL...]   N pages of PAGE_URL; each also opens
//                                  each WS_URL and notes, for every message,
//                                  the bundle's /l/p/x and the wall clock at
//                                  its onmessage (the page's own
//                                  Content-Security-Policy, which keeps it
//                                  to its own server, is set aside for that);
//                                  what the first page noted is printed
//   sockets N WS_URL               N ws clients that read everything
// Usage: node web_clients.js NODE_MODULES MODE ...
"use strict";
const path = require("path");
const fs = require("fs");
const os = require("os");
const [modules, mode, countText, url, ...extra] = process.argv.slice(2);
const count = Number(countText);

const giveUp = setTimeout(() => { console.error("web_clients.js: not connected within 30 s"); process.exit(1); }, 30000);
function ready() {
  clearTimeout(giveUp);
  console.log("ready");
}

function untilStdinEnds() {
  return new Promise((resolve) => { process.stdin.on("end", resolve); process.stdin.resume(); });
}

async function pages() {
  const { chromium } = require(path.join(modules, "playwright-core"));
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "web-bench-"));
  const context = await chromium.launchPersistentContext(profile, {
    executablePath: "/usr/bin/chromium", headless: true, bypassCSP: true,
    args: ["--headless", "--disable-gpu", "--disable-quic", "--no-first-run", "--disable-background-networking",
      "--disable-component-update", "--disable-sync", ...(process.getuid() === 0 ? ["--no-sandbox"] : [])],
  });
  const opened = [];
  for (let i = 0; i < count; ++i) {
    const page = i === 0 && context.pages().length ? context.pages()[0] : await context.newPage();
    await page.goto(url);
    opened.push(page);
  }
  await Promise.all(opened.map((page) => page.evaluate(async (urls) => {
    window.measured = {};
    await Promise.all(urls.map((u) => new Promise((resolve) => {
      const ws = new WebSocket(u);
      ws.binaryType = "arraybuffer";
      const got = (window.measured[u] = []);
      ws.onopen = resolve;
      ws.onmessage = (e) => {
        const t = performance.timeOrigin + performance.now();
        // Binary: an OSC bundle, /l/p/x at byte 32; text: a /json object
        // (or /stats, which has no position).
        const x = typeof e.data === "string" ? JSON.parse(e.data).left?.position?.x : new DataView(e.data).getFloat32(32);
        if (x !== undefined) got.push([x, t]);
      };
    })));
  }, extra)));
  ready();
  await untilStdinEnds();
  const measured = await opened[0].evaluate(() => window.measured);
  console.log(JSON.stringify(measured));
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
}

async function sockets() {
  const WebSocket = require(path.join(modules, "ws"));
  const all = await Promise.all(Array.from({ length: count }, () => new Promise((resolve, reject) => {
    const ws = new WebSocket(url);
    ws.on("open", () => resolve(ws));
    ws.on("error", reject);
    ws.on("message", () => {});
  })));
  ready();
  await untilStdinEnds();
  for (const ws of all) ws.terminate();
  console.log("{}");
}

({ pages, sockets })[mode]().then(() => process.exit(0), (e) => { console.error(e); process.exit(1); });
