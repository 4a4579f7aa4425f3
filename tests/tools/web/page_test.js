// The page of trackosc-tap --web in Debian's Chromium (headless, driven by
// playwright-core): the no-data state, then a capture replayed by
// trackosc-replay whose values the page must show as sent, its 3D view
// changing with the orientation alone, the quaternion and the matrix told
// apart, the figures of the stream, a --map file listed with its destination
// and its outputs plotted beside their sources, the tap restarted under the
// open page, the pause key, and screenshots with the real trackosc.
//
// Usage: node page_test.js BIN_DIR NODE_MODULES OUT_DIR
"use strict";

const path = require("path");
const fs = require("fs");
const os = require("os");
const dgram = require("dgram");
const [bin, modules, outDir] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));
const t = require("./support");
const { check } = t;

const S = Math.SQRT1_2;  // 0.70710677 as float32
// Both phases differ only in the left hand's orientation: identity, then a
// quarter turn about y (quaternion and matrix agreeing). The right hand's
// quaternion is a quarter turn about y while its matrix is the identity:
// the page must show the two disagreeing.
const left = {
  position: [-250.5, 80.25, -350], joystick: [12, 250], trigger: 128, buttons: { 1: 1, start: 1 },
  quaternion: [0, 0, 0, 1], matrix: [1, 0, 0, 0, 1, 0, 0, 0, 1],
};
const leftTurned = { ...left, quaternion: [0, S, 0, S], matrix: [0, 0, 1, 0, 1, 0, -1, 0, 0] };
const right = {
  position: [250.75, 60, -330.125], joystick: [255, 0], trigger: 0, buttons: { bumper: 1, joystick: 1 },
  quaternion: [0, S, 0, S], matrix: [1, 0, 0, 0, 1, 0, 0, 0, 1],
};
// What the page's table must show for phase A, written out by hand.
const shownA = {
  "/l/p/x": "-250.5", "/l/p/y": "80.25", "/l/p/z": "-350", "/l/j/x": "12", "/l/j/y": "250", "/l/t/t": "128",
  "/l/b/1": "1", "/l/b/2": "0", "/l/b/3": "0", "/l/b/4": "0", "/l/b/s": "1", "/l/b/b": "0", "/l/b/j": "0",
  "/l/r/x": "0", "/l/r/y": "0", "/l/r/z": "0", "/l/r/q": "1",
  "/l/0/0": "1", "/l/0/1": "0", "/l/0/2": "0", "/l/1/0": "0", "/l/1/1": "1", "/l/1/2": "0",
  "/l/2/0": "0", "/l/2/1": "0", "/l/2/2": "1",
  "/r/p/x": "250.75", "/r/p/y": "60", "/r/p/z": "-330.125", "/r/j/x": "255", "/r/j/y": "0", "/r/t/t": "0",
  "/r/b/1": "0", "/r/b/2": "0", "/r/b/3": "0", "/r/b/4": "0", "/r/b/s": "0", "/r/b/b": "1", "/r/b/j": "1",
  "/r/r/x": "0", "/r/r/y": "0.70710677", "/r/r/z": "0", "/r/r/q": "0.70710677",
  "/r/0/0": "1", "/r/0/1": "0", "/r/0/2": "0", "/r/1/0": "0", "/r/1/1": "1", "/r/1/2": "0",
  "/r/2/0": "0", "/r/2/1": "0", "/r/2/2": "1",
};
const shownB = { ...shownA, "/l/r/y": "0.70710677", "/l/r/q": "0.70710677", "/l/0/0": "0", "/l/0/2": "1",
  "/l/2/0": "-1", "/l/2/2": "0" };

async function table(page) {
  return page.$$eval("[data-address]", (cells) => Object.fromEntries(cells.map((c) => [c.dataset.address, c.textContent])));
}

async function waitForTable(page, want, ms = 10000) {
  const end = Date.now() + ms;
  let got = {};
  while (Date.now() < end) {
    got = await table(page);
    if (Object.keys(want).every((k) => got[k] === want[k])) return got;
    await t.sleep(50);
  }
  return got;
}

function sameTable(got, want, what) {
  const wrong = Object.keys(want).filter((k) => got[k] !== want[k]).map((k) => `${k}: ${got[k]} (sent ${want[k]})`);
  check(Object.keys(got).length === 52 && wrong.length === 0, `${what}: the page shows the 52 values sent; ${wrong.join(", ")}`);
}

// Where the build has JACK, the map has a MIDI port on a server that is not
// running: the page must show it waiting and what it lost. The trigger and
// the start button hold still, so each message goes once.
const MIDI = process.env.TRACKOSC_WEB_MIDI !== "jack" ? "" : `[[midi]]
port = "page-midi"
api = "jack"
  [[midi.message]]
  cc = 7
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  note = 36
  channel = 10
  from = "left.button.start"
`;
if (MIDI) process.env.JACK_DEFAULT_SERVER = `trackosc-web-page-${process.pid}`;

// A map whose destination the test listens on, and one it listens on only
// after a while.
const MAP = `name = "page"
[[output]]
to = ["7301", "7302"]
  [[output.message]]
  address = "/left/x/smooth"
  from = "left.position.x"
  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }
  [[output.message]]
  address = "/left/x"
  from = "left.position.x"
  scale = [-600.0, 600.0, 0.0, 1.0]
${MIDI}`;

async function replayLoop(file) {
  const p = t.start([path.join(bin, "trackosc-replay"), file, "--loop"]);
  return p;
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-page-"));
  const captureA = path.join(work, "a.pcap"), captureB = path.join(work, "b.pcap");
  t.writePcap(captureA, Array(250).fill(t.bundleOf(left, right)));
  t.writePcap(captureB, Array(250).fill(t.bundleOf(leftTurned, right)));

  const mapFile = path.join(work, "page.toml");
  fs.writeFileSync(mapFile, MAP);
  const listener = dgram.createSocket("udp4");
  await new Promise((resolve) => listener.bind(7301, "127.0.0.1", resolve));
  const tapArgs = [path.join(bin, "trackosc-tap"), "--web", "--map", mapFile];
  let tap = t.start(tapArgs);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  const profile = fs.mkdtempSync(path.join(os.tmpdir(), "web-chromium-"));
  const context = await chromium.launchPersistentContext(profile, { ...t.CHROMIUM, viewport: { width: 1280, height: 800 } });
  const page = context.pages()[0] ?? (await context.newPage());
  const errors = [];
  page.on("pageerror", (e) => errors.push(e.message));
  page.on("requestfailed", (r) => errors.push(`request failed: ${r.url()}`));
  const outside = [];
  page.on("request", (r) => { if (!r.url().startsWith("http://127.0.0.1:7022/") && !r.url().startsWith("ws://127.0.0.1:7022/")) outside.push(r.url()); });
  await page.goto("http://127.0.0.1:7022/");

  // Nothing arrives yet.
  await page.waitForSelector("#nodata:not([hidden])", { timeout: 5000 }).catch(() => {});
  const waiting = await page.textContent("#nodata");
  check(!(await page.isHidden("#nodata")) && /No data/.test(waiting), `no-data state before the stream: '${waiting}'`);
  await page.screenshot({ path: path.join(outDir, "web_page_no_data.png") });

  // Phase A, replayed.
  let replay = await replayLoop(captureA);
  sameTable(await waitForTable(page, shownA), shownA, "capture A");
  check(await page.isHidden("#nodata"), "the no-data state goes once bundles arrive");
  const pressed = await page.$$eval(".buttons span.on", (s) => s.map((e) => `${e.closest(".panel").id}:${e.dataset.button}`));
  check(JSON.stringify(pressed.sort()) === JSON.stringify(["left:1", "left:start", "right:bumper", "right:joystick"]),
    `the pressed buttons are lit: ${pressed}`);
  const agree = await page.$$eval(".agree", (a) => a.map((e) => [e.closest(".panel").id, e.classList.contains("off"), e.textContent]));
  check(agree.length === 2 && !agree[0][1] && agree[1][1] && /1\.0000/.test(agree[1][2]),
    `quaternion and matrix: left agree, right differ by 1: ${JSON.stringify(agree)}`);
  // The map: listed with its destination's counts, its outputs in the plot.
  await page.waitForSelector('[data-map="page"] [data-destination="7301"]', { timeout: 5000 }).catch(() => {});
  const mapLine = await page.textContent('[data-map="page"] [data-destination="7301"]').catch(() => "");
  check(!(await page.isHidden("#maps")) && /^-> 7301: [1-9]\d* sent, 0 refused, 0 dropped$/.test(mapLine),
    `the map's destination and its counts are listed: '${mapLine}'`);
  // The last reload as the terminal says it, and what each output sends now.
  const status = await page.$eval('[data-map="page"] [data-status]', (e) => [e.textContent, e.classList.contains("warn")]).catch(() => []);
  const rules = MIDI ? 4 : 2;
  check(status[0] === `${mapFile}: applied (${rules} rules)` && status[1] === false, `the map's status: ${JSON.stringify(status)}`);
  const values = await page.textContent('[data-map="page"] [data-values]').catch(() => "");
  check(/^\/left\/x\/smooth \(left\.position\.x\): -?\d[\d.]* · \/left\/x \(left\.position\.x\): 0\.\d+$/.test(values),
    `the outputs' values: '${values}'`);
  // Refused at first, then heard: orange while the refusals are recent, not for ever.
  const late = async () => page.$eval('[data-map="page"] [data-destination="7302"]', (e) => [e.textContent, e.classList.contains("warn")]).catch(() => []);
  const refusing = await late();
  check(/ [1-9]\d* refused/.test(refusing[0]) && refusing[1], `nobody on 7302 yet: orange: ${JSON.stringify(refusing)}`);
  const second = dgram.createSocket("udp4");
  await new Promise((resolve) => second.bind(7302, "127.0.0.1", resolve));
  await t.sleep(3000);
  const heard = await late();
  check(/ [1-9]\d* refused/.test(heard[0]) && !heard[1], `heard for 3 s: no longer orange: ${JSON.stringify(heard)}`);
  second.close();
  if (MIDI) {
    const midi = async () => page.$eval('[data-map="page"] [data-midi="page-midi"]',
      (e) => [e.firstChild.textContent, e.firstChild.classList.contains("warn"), e.lastChild.textContent]).catch(() => []);
    const want = /^-> MIDI page-midi \(jack\): waiting: .*JACK.*, 0 sent, 2 dropped$/;
    for (let tries = 0; tries < 50 && !want.test((await midi())[0]); ++tries) await t.sleep(100);
    const [line, warn, messages] = await midi();
    check(want.test(line) && warn, `the MIDI port is listed waiting, with what it lost, in warning colour: '${line}' ${warn}`);
    check(messages === "cc = 7 on channel 1 (left.trigger): 64 · note = 36 on channel 10 (left.button.start): 100",
      `the MIDI messages with their values: '${messages}'`);
  }
  const picks = await page.$$eval("#pick optgroup option", (o) => o.map((e) => e.textContent));
  const midiPicks = MIDI ? ["page: MIDI cc = 7 on channel 1 (left.trigger)", "page: MIDI note = 36 on channel 10 (left.button.start)"] : [];
  check(JSON.stringify(picks) === JSON.stringify(["page: /left/x/smooth (left.position.x)", "page: /left/x (left.position.x)", ...midiPicks]),
    `the map's outputs and MIDI messages can be picked for the plot: ${JSON.stringify(picks)}`);
  for (const [label, series, scales] of [["page: /left/x/smooth (left.position.x)", "left.position.x (source)|/left/x/smooth", "1"],
    ["page: /left/x (left.position.x)", "left.position.x (source)|/left/x", "2"]]) {
    await page.selectOption("#pick", { label });
    await page.waitForFunction((want) => document.querySelector("#plot").dataset.series === want, series, { timeout: 3000 }).catch(() => {});
    const plotted = await page.$eval("#plot", (c) => [c.dataset.series, c.dataset.scales]);
    check(plotted[0] === series && plotted[1] === scales,
      `picked '${label}': the plot shows ${plotted[0]} on ${plotted[1]} scales (want ${series} on ${scales})`);
  }
  await page.selectOption("#pick", "positions");
  const trigger = await page.$eval("#left .trigger div", (d) => d.style.height);
  check(Math.abs(parseFloat(trigger) - (100 * 128) / 255) < 0.01, `left trigger bar at 128/255: ${trigger}`);
  await t.sleep(300);  // a few frames more of the same bundle
  const viewA = await page.locator("#view").screenshot();
  const viewA2 = await page.locator("#view").screenshot();
  check(viewA.equals(viewA2), "the 3D view of one unchanging bundle is drawn the same each frame");

  // The figures: three malformed datagrams and a second sender.
  const s = dgram.createSocket("udp4");
  for (const junk of [Buffer.from("#bundle\0"), Buffer.alloc(1056), Buffer.from("/l/p/x\0\0,f\0\0")])
    await new Promise((resolve) => s.send(junk, 7022, "127.0.0.1", resolve));
  await t.sendPaced(Array(50).fill(t.bundleOf(left, right)), 4, s);
  const port = s.address().port;
  s.close();
  // The figures come once a second: one may count the first junk datagram
  // and not yet the others.
  await page.waitForFunction(() => /WARNING/.test(document.querySelector('[data-stat="senders"]')?.textContent ?? "") &&
    document.querySelector('[data-stat="malformed"]')?.textContent === "3", null, { timeout: 5000 }).catch(() => {});
  const stats = await page.$$eval("[data-stat]", (d) => Object.fromEntries(d.map((e) => [e.dataset.stat, e.textContent])));
  check(/WARNING: 2 senders/.test(stats.senders ?? ""), `two senders are warned of: ${stats.senders}`);
  check(stats.malformed === "3", `three malformed datagrams counted: ${stats.malformed}`);
  check(/^127\.0\.0\.1:\d+$/.test(stats.sender ?? "") , `the sender shown: ${stats.sender} (ours ${port}, the replay's)`);
  for (const k of ["bundles/s", "period deviation", "gaps over 8 ms", "longest catch-up burst"])
    check(k in stats, `the figure '${k}' is shown: ${stats[k]}`);
  await t.stop(replay);

  // Phase B: the left hand turned, nothing else changed.
  replay = await replayLoop(captureB);
  sameTable(await waitForTable(page, shownB), shownB, "capture B");
  await t.sleep(300);
  const viewB = await page.locator("#view").screenshot();
  check(!viewB.equals(viewA), "the 3D view changes when only the orientation changes");
  await t.stop(replay);

  // The stream stops: the page says so.
  await page.waitForSelector("#nodata:not([hidden])", { timeout: 5000 }).catch(() => {});
  const stopped = await page.textContent("#nodata");
  check(!(await page.isHidden("#nodata")) && /No data: nothing from trackosc for/.test(stopped),
    `no-data state once the stream stops: '${stopped}'`);

  // The tap restarted under the open page, as a user does: the page finds
  // it again by itself, and its figures are those of the new tap alone.
  let ended = await t.stop(tap, "SIGINT");
  check(ended.code === 0, `the tap ends with 0 on SIGINT: ${ended.code}: ${tap.stderrText}`);
  check(/open http:\/\/127\.0\.0\.1:7022\/ in a browser/.test(tap.stderrText), `the tap says where to look: ${tap.stderrText}`);
  await page.waitForSelector("#link.bad", { timeout: 5000 }).catch(() => {});
  check(/not connected/.test(await page.textContent("#link")), `the page says when the tap is gone: '${await page.textContent("#link")}'`);
  tap = t.start(tapArgs);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022 again");

  // The real trackosc: values move; the pause key holds them.
  const bridge = t.start([path.join(bin, "trackosc")]);
  await page.waitForSelector("#nodata[hidden]", { timeout: 10000 }).catch(() => {});
  check(/^connected to 127\.0\.0\.1:7022$/.test(await page.textContent("#link")), "the page connects to the restarted tap by itself");
  const moving1 = await table(page);
  await t.sleep(200);
  const moving2 = await table(page);
  check(moving1["/l/p/x"] !== moving2["/l/p/x"], `values move with the real trackosc: ${moving1["/l/p/x"]}, ${moving2["/l/p/x"]}`);
  await page.keyboard.press("Space");
  // The table is drawn at most every 100 ms, later on a loaded machine, so
  // the values of the last bundle before the pause may still be drawn
  // after it: the values must hold for 300 ms within a few tries. Values
  // that go on moving (250 a second) never do.
  await page.waitForSelector("#paused:not([hidden])", { timeout: 5000 }).catch(() => {});
  let held1, held2;
  for (let tries = 0; tries < 5; ++tries) {
    held1 = await table(page);
    await t.sleep(300);
    held2 = await table(page);
    if (JSON.stringify(held1) === JSON.stringify(held2)) break;
  }
  check(!(await page.isHidden("#paused")) && JSON.stringify(held1) === JSON.stringify(held2), "space pauses: the values hold");
  await page.keyboard.press("Space");
  await t.sleep(300);
  check((await table(page))["/l/p/x"] !== held2["/l/p/x"] && (await page.isHidden("#paused")), "space again: values move on");
  // Ten seconds of the plot is what a user sees after a while; three do.
  await page.mouse.move(300, 300);
  await page.mouse.down();
  await page.mouse.move(340, 290, { steps: 4 });
  await page.mouse.up();
  await t.sleep(3000);
  const shot = path.join(outDir, "web_page.png");
  await page.screenshot({ path: shot });
  console.log(`screenshot: ${shot}`);
  // The smoothed output beside its source, as a user tuning it sees it.
  await page.selectOption("#pick", { label: "page: /left/x/smooth (left.position.x)" });
  await t.sleep(3000);
  const mapShot = path.join(outDir, "web_page_map.png");
  await page.screenshot({ path: mapShot });
  console.log(`screenshot: ${mapShot}`);
  await t.stop(bridge);
  listener.close();

  check(errors.length === 0, `no script errors or failed requests: ${errors.join("; ")}`);
  check(outside.length === 0, `nothing requested from elsewhere: ${outside.join(", ")}`);
  await context.close();
  fs.rmSync(profile, { recursive: true, force: true });
  ended = await t.stop(tap, "SIGINT");
  check(ended.code === 0, `the restarted tap ends with 0 on SIGINT: ${ended.code}: ${tap.stderrText}`);
  t.finish("the page in Chromium");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
