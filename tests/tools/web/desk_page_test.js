// The page as a performer's desk in Debian's Chromium (headless, driven by
// playwright-core), on a phone (390x844) and on a laptop (1280x720):
// nothing runs off the right edge and every control can be reached (each
// box against the viewport, each control the element at its own centre);
// on the laptop the tuning panel is in view without scrolling; the
// performer's buttons are there before anything is picked; a learnt
// scale's numbers stand whole in their fields; a `bounds = "drop"` output
// says it sends nothing, and why, instead of NaN; the plot's axis ends are
// short; and a named MIDI message can be picked and soloed from the page
// (while it is soloed, the map's OSC destination gets nothing), an unnamed
// one says what it lacks.
//
// Usage: node desk_page_test.js BIN_DIR NODE_MODULES OUT_DIR
"use strict";

const path = require("path");
const fs = require("fs");
const os = require("os");
const dgram = require("dgram");
const [bin, modules, outDir] = process.argv.slice(2);
const { chromium } = require(path.join(modules, "playwright-core"));
const t = require("./support");
const { check } = t;

// Where the build has JACK, MIDI messages on a port whose server is not
// running: they are described and can be soloed all the same.
const MIDI = process.env.TRACKOSC_WEB_MIDI !== "jack" ? "" : `[[midi]]
port = "desk-midi"
api = "jack"
  [[midi.message]]
  name = "volume"
  cc = 7
  from = "left.trigger"
  scale = [0, 255, 0, 127]
  [[midi.message]]
  note = 36
  from = "left.button.start"
`;
if (MIDI) process.env.JACK_DEFAULT_SERVER = `trackosc-web-desk-${process.pid}`;

// A scale as a learn writes it, an output that drops what falls outside
// its range, and a value that only ever moves by millionths.
const MAP = `name = "desk"
[[output]]
to = "7301"
  [[output.message]]
  address = "/left/x/smooth"
  from = "left.position.x"
  smooth = { min_cutoff = 1.0, beta = 0.007, d_cutoff = 1.0 }
  [[output.message]]
  address = "/left/x"
  from = "left.position.x"
  scale = [-399.99994, -100.00005, 0.0, 1.0]
  [[output.message]]
  address = "/left/y/inside"
  from = "left.position.y"
  scale = [0.0, 100.0, 0.0, 1.0]
  bounds = "drop"
  [[output.message]]
  address = "/left/q"
  from = "left.quaternion.x"
${MIDI}`;

// Left x sweeps -400 to -100 mm every two seconds; y stays at 150 mm,
// beyond the drop's range; the quaternion's x moves about 2.34e-6.
function stream() {
  const s = dgram.createSocket("udp4");
  const run = { stop: false, sent: 0 };
  run.done = (async () => {
    const t0 = performance.now();
    while (!run.stop) {
      const phase = (2 * Math.PI * run.sent) / 500;
      const left = { position: [-250 + 150 * Math.sin(phase), 150, -300], trigger: run.sent % 256,
        quaternion: [2.34e-6 + 5e-7 * Math.sin(phase), 0, 0, 1] };
      await new Promise((resolve) => s.send(t.bundleOf(left, { position: [0, 0, 0] }), 7022, "127.0.0.1", resolve));
      run.sent += 1;
      const due = t0 + run.sent * 4;
      while (performance.now() < due) await t.sleep(Math.max(0, Math.min(2, due - performance.now())));
    }
    s.close();
  })();
  return run;
}

// What of the page lies beyond the viewport's sides, and which controls
// cannot be reached: scrolled to, each must be inside the viewport and be
// what a click at its centre lands on.
async function layout(page) {
  return page.evaluate(async () => {
    const width = document.documentElement.clientWidth;
    const shown = (e) => e.getClientRects().length > 0 && getComputedStyle(e).visibility !== "hidden";
    const name = (e) => `${e.tagName.toLowerCase()}${e.id ? `#${e.id}` : ""}${e.dataset.action ? `[${e.dataset.action}]` : ""}` +
      `${e.dataset.key ? `[${e.dataset.key}]` : ""} '${(e.textContent || e.value || "").trim().slice(0, 30)}'`;
    const outside = [...document.querySelectorAll("body *")].filter((e) => e.tagName !== "OPTION" && e.tagName !== "OPTGROUP" &&
      shown(e)).filter((e) => { const r = e.getBoundingClientRect(); return r.width > 0 && (r.left < -0.5 || r.right > width + 0.5); })
      .map((e) => `${name(e)} at ${Math.round(e.getBoundingClientRect().left)}..${Math.round(e.getBoundingClientRect().right)}`);
    const unreachable = [];
    for (const e of document.querySelectorAll("#tune button, #tune input, #pick")) {
      if (!shown(e)) continue;
      e.scrollIntoView({ block: "center", inline: "center" });
      await new Promise((resolve) => requestAnimationFrame(resolve));
      const r = e.getBoundingClientRect();
      const hit = document.elementFromPoint(r.left + r.width / 2, r.top + r.height / 2);
      if (r.left < 0 || r.right > width || r.top < 0 || r.bottom > innerHeight || !(hit === e || e.contains(hit)))
        unreachable.push(`${name(e)} at ${Math.round(r.left)},${Math.round(r.top)}`);
    }
    window.scrollTo(0, 0);
    return { scrollWidth: document.documentElement.scrollWidth, width, outside, unreachable };
  });
}

// Datagrams the map's destination got within a window.
function counter(listener) {
  const at = [];
  listener.on("message", () => at.push(performance.now()));
  return (from, to) => at.filter((x) => x >= from && x < to).length;
}

async function pick(page, label) {
  await page.waitForFunction((l) => [...document.querySelectorAll("#pick option")].some((o) => o.textContent === l), label,
    { timeout: 5000 }).catch(() => {});
  const there = await page.$$eval("#pick option", (o, l) => o.some((e) => e.textContent === l), label);
  if (check(there, `'${label}' can be picked`)) await page.selectOption("#pick", { label });
  return there;
}

(async () => {
  const work = fs.mkdtempSync(path.join(os.tmpdir(), "web-desk-"));
  const mapFile = path.join(work, "desk.toml");
  fs.writeFileSync(mapFile, MAP);
  const listener = dgram.createSocket("udp4");
  const received = counter(listener);
  await new Promise((resolve) => listener.bind(7301, "127.0.0.1", resolve));
  const tap = t.start([path.join(bin, "trackosc-tap"), "--web", "--map", mapFile]);
  check(await t.waitForTcp(7022), "the tap serves on TCP 7022");
  await t.sleep(200);
  const address = /http:\/\/127\.0\.0\.1:7022\/\?token=[A-Za-z0-9_-]{22,}/.exec(tap.stderrText);
  check(address !== null, `the tap prints the page's address with its token: ${tap.stderrText}`);
  const run = stream();
  const browser = await chromium.launch(t.CHROMIUM);
  const errors = [];

  for (const [width, height] of [[390, 844], [1280, 720]]) {
    const where = `${width}x${height}`;
    // The phone as a phone: its browser lays a page out 980 px wide unless
    // the page says otherwise, and takes taps.
    const phone = width < 600;
    const page = await browser.newPage({ viewport: { width, height }, isMobile: phone, hasTouch: phone });
    page.on("pageerror", (e) => errors.push(e.message));
    await page.goto(address ? address[0] : "http://127.0.0.1:7022/");

    // Nothing picked yet: the performer's buttons are there.
    await page.waitForSelector('#tune:not([hidden]) [data-action="recenter:left"]', { timeout: 5000 }).catch(() => {});
    const first = await page.$$eval("#tune button", (b) => b.map((e) => e.dataset.action));
    check(["recenter:left", "recenter:right", "recenter:both", "end_solo", "resend"].every((a) => first.includes(a)),
      `${where}: the performer's buttons before anything is picked: ${first}`);

    // The drop: what it does, not NaN.
    await page.waitForFunction(() => /inside/.test(document.querySelector('[data-values="desk"]')?.textContent ?? ""), null,
      { timeout: 5000 }).catch(() => {});
    const values = await page.textContent('[data-values="desk"]').catch(() => "");
    check(values.includes("/left/y/inside (left.position.y): not sent, outside 0 to 1") && !values.includes("NaN"),
      `${where}: the dropping output says it sends nothing and why: '${values}'`);

    // The learnt scale: each number whole in its field.
    await pick(page, "desk: /left/x (left.position.x)");
    await page.waitForSelector('#tune [data-key="scale"] input', { timeout: 5000 }).catch(() => {});
    const fields = await page.$$eval('#tune [data-key="scale"] input', (f) => f.map((e) => [e.value, e.scrollWidth, e.clientWidth]));
    check(JSON.stringify(fields.map((f) => f[0])) === JSON.stringify(["-399.99994", "-100.00005", "0.0", "1.0"]) &&
      fields.every(([, scroll, client]) => scroll <= client),
      `${where}: the scale's numbers as the file writes them, none cut (text, text width, field width): ${JSON.stringify(fields)}`);
    const all = await page.$$eval("#tune button", (b) => b.map((e) => e.dataset.action));
    check(["recenter:left", "recenter:right", "recenter:both", "solo", "end_solo", "mute", "unmute", "resend", "learn"]
      .every((a) => all.includes(a)), `${where}: the rule's buttons beside the performer's: ${all}`);
    await t.sleep(2500);  // a sweep and more in the plot

    const shape = await layout(page);
    check(shape.scrollWidth <= shape.width && shape.outside.length === 0,
      `${where}: nothing beyond the sides (page ${shape.scrollWidth} px wide in ${shape.width}): ${shape.outside.join("; ")}`);
    check(shape.unreachable.length === 0, `${where}: every control reachable: ${shape.unreachable.join("; ")}`);
    if (height === 720) {
      // The desk: the panel in view as the page opens, beside the plot.
      const box = await page.$eval("#tune", (e) => { const r = e.getBoundingClientRect(); return [r.top, r.bottom, scrollY]; });
      check(box[2] === 0 && box[0] >= 0 && box[1] <= height, `${where}: the tuning panel in view without scrolling: ${box}`);
    }
    const shot = path.join(outDir, `web_desk_${width}.png`);
    await page.screenshot({ path: shot });
    console.log(`screenshot: ${shot}`);

    // The plot's axis ends: short, for a sweep and for millionths.
    for (const [label, want] of [["desk: /left/x (left.position.x)", /^1\|0\|-100\|-400$/],
      ["desk: /left/q (left.quaternion.x)", /^2\.8\de-6\|1\.8\de-6$/]]) {
      await pick(page, label);
      await t.sleep(400);
      const labels = await page.$eval("#plot", (c) => c.dataset.labels);
      check(want.test(labels), `${where}: '${label}': the axis ends are ${labels} (want ${want})`);
    }

    // The DAW's MIDI learn from a phone: the named message picked and
    // soloed with a tap; the OSC destination holds until the solo ends.
    if (MIDI && phone && await pick(page, "desk: MIDI volume, cc = 7 on channel 1 (left.trigger)")) {
      await page.waitForFunction(() => /^MIDI/.test(document.querySelector("#tunetitle").textContent), null, { timeout: 3000 }).catch(() => {});
      check(/^MIDI volume: cc = 7 on channel 1 \(left\.trigger\) in desk\.toml$/.test(await page.textContent("#tunetitle")),
        `the MIDI message's panel: '${await page.textContent("#tunetitle")}'`);
      const before = performance.now();
      check(received(before - 1000, before) > 100, `the map's destination gets the stream before the solo: ${received(before - 1000, before)}`);
      await page.tap('#tune [data-action="solo"]');
      await page.waitForFunction(() => document.querySelector("#tunesay").textContent === "volume soloed", null, { timeout: 3000 }).catch(() => {});
      check((await page.textContent("#tunesay")) === "volume soloed", `the page says the solo was posted: '${await page.textContent("#tunesay")}'`);
      const soloed = performance.now();
      await t.sleep(1500);
      check(received(soloed + 500, soloed + 1500) === 0,
        `while the MIDI message is soloed the OSC rules hold: ${received(soloed + 500, soloed + 1500)} datagrams in a second`);
      await page.tap('#tune [data-action="end_solo"]');
      const ended = performance.now();
      await t.sleep(1500);
      check(received(ended + 500, ended + 1500) > 100, `after the solo they send again: ${received(ended + 500, ended + 1500)}`);
      // An unnamed one: no solo to offer, and the page says why.
      await pick(page, "desk: MIDI note = 36 on channel 1 (left.button.start)");
      await page.waitForFunction(() => /^MIDI note/.test(document.querySelector("#tunetitle").textContent), null, { timeout: 3000 }).catch(() => {});
      const unnamed = await page.$$eval("#tuneacts > *", (e) => e.map((x) => x.dataset.action ?? x.textContent));
      check(unnamed.length === 1 && /give this MIDI message a name/.test(unnamed[0]), `an unnamed MIDI message: ${unnamed}`);
    }
    await page.close();
  }
  if (!MIDI) console.log("built without JACK: the MIDI messages' part left out");

  run.stop = true;
  await run.done;
  listener.close();
  await browser.close();
  check(errors.length === 0, `no script errors: ${errors.join("; ")}`);
  const ended = await t.stop(tap, "SIGINT");
  check(ended.code === 0, `the tap ends with 0: ${ended.code}`);
  t.finish("the page as a performer's desk on a phone and a laptop in Chromium");
})().catch((e) => {
  console.error(e);
  process.exit(1);
});
