// The page as a tuning desk in Debian's Chromium (headless, driven by
// playwright-core): opened with the token the tap prints, it moves the
// beta slider of a smoothed output and within a second the map file
// differs in that number alone, while the output's lag behind its source
// shrinks; opened without the token it shows no controls and the same
// request is refused, as is one from a foreign Origin; a file saved in an
// editor between the page's read and its write stays as saved, and the
// page says why.
//
// Usage: node tune_page_test.js BIN_DIR NODE_MODULES OUT_DIR
"use strict";

const path = require("path");
const fs = require("fs");
const os = require("os");
const dgram = require("dgram");
const http = require("http");
const [bin, modules, outDir] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));
const t = require("./support");
const { check } = t;

// Both messages go in one datagram, so that each smoothed value can be
// set beside the source it came from.
const MAP = `name = "page"
[[output]]
to = "7301"
  [[output.message]]
  address = "/left/x/smooth"
  from = "left.position.x"
  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }  # lag against steadiness
  [[output.message]]
  address = "/left/x"
  from = "left.position.x"
`;

const hand = (x) => ({ position: [x, 100, -300], quaternion: [0, 0, 0, 1] });

// The float arguments of each message of an OSC bundle, by address.
function floats(datagram) {
  const out = {};
  const text = (at) => { const end = datagram.indexOf(0, at); return [datagram.toString("latin1", at, end), (end + 4) & ~3]; };
  for (let at = 16; at + 4 <= datagram.length;) {
    const size = datagram.readInt32BE(at);
    const [address, tags] = text(at + 4);
    const [types, args] = text(tags);
    if (types === ",f") out[address] = datagram.readFloatBE(args);
    at += 4 + size;
  }
  return out;
}

// A source that sweeps ±300 mm once a second, sent at 250 bundles a
// second until stopped.
function stream() {
  const s = dgram.createSocket("udp4");
  const run = { stop: false, sent: 0 };
  run.done = (async () => {
    const t0 = performance.now();
    while (!run.stop) {
      const x = 300 * Math.sin((2 * Math.PI * run.sent) / 250);
      await new Promise((resolve) => s.send(t.bundleOf(hand(x), hand(0)), 7022, "127.0.0.1", resolve));
      run.sent += 1;
      const due = t0 + run.sent * 4;
      while (performance.now() < due) await t.sleep(Math.max(0, Math.min(2, due - performance.now())));
    }
    s.close();
  })();
  return run;
}

function post(body, headers) {
  const data = JSON.stringify(body);
  return new Promise((resolve) => {
    const r = http.request({ host: "127.0.0.1", port: 7022, path: "/set", method: "POST",
      headers: { "Content-Type": "application/json", "Content-Length": Buffer.byteLength(data), ...headers } }, (res) => {
      let text = "";
      res.on("data", (d) => { text += d; });
      res.on("end", () => resolve({ status: res.statusCode, text }));
    });
    r.on("error", (e) => resolve({ status: null, text: String(e) }));
    r.end(data);
  });
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-tune-"));
  const mapFile = path.join(work, "page.toml");
  fs.writeFileSync(mapFile, MAP);
  // Each datagram's lag: how far the smoothed value is from its source.
  const lags = [];
  const listener = dgram.createSocket("udp4");
  listener.on("message", (d) => {
    const v = floats(d);
    if ("/left/x" in v && "/left/x/smooth" in v) lags.push({ at: performance.now(), lag: Math.abs(v["/left/x"] - v["/left/x/smooth"]) });
  });
  await new Promise((resolve) => listener.bind(7301, "127.0.0.1", resolve));
  const tap = t.start([path.join(bin, "trackosc-tap"), "--web", "--map", mapFile]);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  await t.sleep(200);
  const address = /http:\/\/127\.0\.0\.1:7022\/\?token=([A-Za-z0-9_-]{22,})/.exec(tap.stderrText);
  check(address !== null, `the tap prints the page's address with its token: ${tap.stderrText}`);
  const token = address ? address[1] : "";
  const run = stream();

  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "web-chromium-"));
  const context = await chromium.launchPersistentContext(profile, { ...t.CHROMIUM, viewport: { width: 1280, height: 900 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [], requested = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("request", (r) => requested.push(r.url()));
  await page.goto(address ? address[0] : "http://127.0.0.1:7022/");
  check(!page.url().includes("token"), `the address bar loses the token: ${page.url()}`);
  const label = "page: /left/x/smooth (left.position.x)";
  await page.waitForFunction((l) => [...document.querySelectorAll("#pick option")].some((o) => o.textContent === l), label, { timeout: 5000 }).catch(() => {});
  await page.selectOption("#pick", { label });
  await page.waitForSelector('#tune:not([hidden]) [data-key="smooth.beta"]', { timeout: 5000 }).catch(() => {});
  const shown = await page.$$eval("#tune [data-key]", (rows) => rows.map((r) => `${r.dataset.key}=${r.querySelector(".written").textContent}`));
  check(JSON.stringify(shown) === JSON.stringify(["smooth.min_cutoff=1.0", "smooth.beta=0.007", "smooth.d_cutoff=1.0"]),
    `the smooth's three sliders, each value as the file writes it: ${shown}`);
  const buttons = await page.$$eval("#tune button", (b) => b.map((e) => e.dataset.action));
  check(["recenter:left", "recenter:right", "recenter:both", "solo", "end_solo", "mute", "unmute", "resend"].every((a) => buttons.includes(a)),
    `the performer's buttons: ${buttons}`);

  // The slider moved to 2 (log scale: 1e-4 .. 10 over 1000 steps).
  await t.sleep(1500);
  const moved = performance.now();
  const lagBefore = lags.filter((l) => l.at > moved - 1000).map((l) => l.lag);
  await page.$eval('#tune [data-key="smooth.beta"] input', (e) => {
    e.value = String(Math.round((1000 * Math.log(2 / 1e-4)) / Math.log(1e5)));
    e.dispatchEvent(new Event("input"));
    e.dispatchEvent(new Event("change"));
  });
  const wanted = MAP.replace("beta = 0.007,", "beta = 2.0,");
  let file = "";
  while (performance.now() < moved + 1000 && (file = fs.readFileSync(mapFile, "utf8")) !== wanted) await t.sleep(20);
  check(file === wanted, `within 1 s the file differs in beta alone:\n${file}`);
  await t.sleep(1500);
  const lagAfter = lags.filter((l) => l.at > moved + 500).map((l) => l.lag);
  const mean = (a) => a.reduce((x, y) => x + y, 0) / Math.max(1, a.length);
  console.log(`mean lag of /left/x/smooth: ${mean(lagBefore).toFixed(1)} mm at beta 0.007, ${mean(lagAfter).toFixed(1)} mm at beta 2`);
  check(lagBefore.length > 200 && lagAfter.length > 200 && mean(lagAfter) < mean(lagBefore) / 2,
    `the output follows its source closer: mean lag ${mean(lagBefore).toFixed(1)} mm before, ${mean(lagAfter).toFixed(1)} mm after`);
  await page.waitForFunction(() => /written into page\.toml/.test(document.querySelector("#tunesay").textContent), null, { timeout: 2000 }).catch(() => {});
  check(/beta = 2: written into page\.toml/.test(await page.textContent("#tunesay")), `the page says it wrote: ${await page.textContent("#tunesay")}`);
  await page.waitForFunction(() => document.querySelector('#tune [data-key="smooth.beta"] .written')?.textContent === "2.0", null, { timeout: 2000 }).catch(() => {});
  check(await page.$eval('#tune [data-key="smooth.beta"] .written', (e) => e.textContent).catch(() => "") === "2.0",
    "the slider shows the value as now written");
  const tuneShot = path.join(outDir, "web_page_tune.png");
  await page.screenshot({ path: tuneShot });
  console.log(`screenshot: ${tuneShot}`);

  // Saved in an editor while the page held what it read (paused, it takes
  // no new frames): the page's next write is refused and it says why.
  await page.keyboard.press("Space");
  await t.sleep(200);
  const edited = wanted.replace("# lag against steadiness", "# lag against steadiness, as tuned on stage");
  fs.writeFileSync(mapFile, edited);
  await t.sleep(500);
  await page.$eval('#tune [data-key="smooth.beta"] input', (e) => { e.value = "500"; e.dispatchEvent(new Event("change")); });
  await page.waitForSelector("#tunesay.bad", { timeout: 3000 }).catch(() => {});
  const said = await page.textContent("#tunesay");
  check(/changed on disk/.test(said), `the page says why it did not write: '${said}'`);
  check(fs.readFileSync(mapFile, "utf8") === edited, "the editor's save stays");
  await page.keyboard.press("Space");

  // The bare address: no controls, and the same request refused.
  const bare = await context.newPage();
  bare.on("pageerror", (e) => errors.push(e.message));
  await bare.goto("http://127.0.0.1:7022/");
  await bare.waitForFunction((l) => [...document.querySelectorAll("#pick option")].some((o) => o.textContent === l), label, { timeout: 5000 }).catch(() => {});
  await bare.selectOption("#pick", { label });
  await t.sleep(400);
  check(await bare.isHidden("#tune"), "without the token the page shows no controls");
  const before = fs.readFileSync(mapFile, "utf8");
  const version = await bare.evaluate(() => new Promise((resolve) => {
    const ws = new WebSocket(`ws://${location.host}/maps`);
    ws.onmessage = (e) => { resolve(JSON.parse(e.data).maps[0].version); ws.close(); };
  }));
  const change = { map: "page.toml", rule: "/left/x/smooth", key: "smooth.beta", value: 0.5, version };
  const refused = await bare.evaluate((body) => fetch("/set", { method: "POST", body: JSON.stringify(body) }).then((r) => r.status), change);
  check(refused === 403, `the page without the token: /set refused with 403: ${refused}`);
  const foreign = await post(change, { Authorization: `Bearer ${token}`, Origin: "http://evil.example" });
  check(foreign.status === 403, `the token from a foreign Origin: 403: ${foreign.status} ${foreign.text}`);
  await t.sleep(300);
  check(fs.readFileSync(mapFile, "utf8") === before, "the file is untouched by the refused writes");
  // The same, right: written (the version is the disk's).
  const right = await post(change, { Authorization: `Bearer ${token}` });
  check(right.status === 200 && fs.readFileSync(mapFile, "utf8") === edited.replace("beta = 2.0,", "beta = 0.5,"),
    `the same request with the token and the disk's version: 200: ${right.status} ${right.text}`);

  run.stop = true;
  await run.done;
  listener.close();
  check(errors.length === 0, `no script errors: ${errors.join("; ")}`);
  const leaked = requested.filter((u) => u.includes(token) && u !== address[0]);
  check(leaked.length === 0, `no address the page builds carries the token: ${leaked.join(", ")}`);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  const ended = await t.stop(tap, "SIGINT");
  check(ended.code === 0, `the tap ends with 0: ${ended.code}`);
  check(tap.stderrText.split(token).length === 2, "the token is said once on stderr");
  t.finish("the page as a tuning desk in Chromium");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
