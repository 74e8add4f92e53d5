import { describe, expect, it } from 'vitest';
import { StartupReport, type StartupClock } from '../../src/lib/startup.ts';

function clock(now: number, paint: number | undefined) {
  const frames: (() => void)[] = [];
  const c: StartupClock = { now: () => now, paint: () => paint, frame: (f) => void frames.push(f) };
  return { c, frames };
}

describe('the start-up report', () => {
  it('is sent once per load, at the first animation frame after ready', () => {
    const sent: unknown[] = [];
    const { c, frames } = clock(812.3456, 640.04);
    const report = new StartupReport((a) => sent.push(a), c);
    report.ready();
    report.ready();
    expect(sent).toEqual([]);
    expect(frames).toHaveLength(1);
    frames[0]!();
    expect(sent).toEqual([{ firstPaint: 640, interactive: 812.3 }]);
  });

  it('caps the paint time by the current time and falls back to it', () => {
    const early: unknown[] = [];
    const a = clock(100.06, 250);
    new StartupReport((x) => early.push(x), a.c).ready();
    a.frames[0]!();
    const none: unknown[] = [];
    const b = clock(55.55, undefined);
    new StartupReport((x) => none.push(x), b.c).ready();
    b.frames[0]!();
    expect(early).toEqual([{ firstPaint: 100.1, interactive: 100.1 }]);
    expect(none).toEqual([{ firstPaint: 55.6, interactive: 55.6 }]);
  });
});
