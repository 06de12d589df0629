// Playwright's fake clock, paused, for tests whose timers run only when they move it on.
//
// The clock runs from its install until the pause, and a pause at a time it has already passed
// fails ("Cannot fast-forward to the past"), as it did on a loaded machine with a second between
// the two. So the pause is an hour ahead: further than any test may last. Tests read the page's
// time rather than count from `time`.
const PAUSE_AHEAD_MS = 60 * 60 * 1000;

export async function installPausedClock(page, time) {
  await page.clock.install({ time });
  await page.clock.pauseAt(time + PAUSE_AHEAD_MS);
}
