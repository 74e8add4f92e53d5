// The page tells its host once per load how long it took: at its first animation frame
// after it became ready, the time of its first (contentful) paint and the time it became
// interactive, in milliseconds from the start of the document, rounded to 0.1 ms.

export interface StartupClock {
  now(): number;
  /** The first contentful paint, else the first paint; undefined when neither is known. */
  paint(): number | undefined;
  frame(callback: () => void): void;
}

export const browserClock: StartupClock = {
  now: () => performance.now(),
  paint: () => {
    const entries = performance.getEntriesByType('paint');
    const find = (name: string) => entries.find((e) => e.name === name)?.startTime;
    return find('first-contentful-paint') ?? find('first-paint');
  },
  frame: (callback) => requestAnimationFrame(() => callback()),
};

const tenth = (ms: number) => Math.round(ms * 10) / 10;

export class StartupReport {
  private sent = false;

  constructor(
    private readonly send: (argument: { firstPaint: number; interactive: number }) => void,
    private readonly clock: StartupClock = browserClock,
  ) {}

  /** Call when the page is ready; only the first call of a load reports. */
  ready(): void {
    if (this.sent) return;
    this.sent = true;
    this.clock.frame(() => {
      const interactive = this.clock.now();
      const paint = this.clock.paint();
      const firstPaint = paint === undefined ? interactive : Math.min(paint, interactive);
      this.send({ firstPaint: tenth(firstPaint), interactive: tenth(interactive) });
    });
  }
}
