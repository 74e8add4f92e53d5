// The live readings drawn straight into the page, outside Svelte's updates: each meter,
// figure and graph registers a paint function for its element. Paint functions run
// together once per animation frame after new telemetry, and only for elements on screen
// (an IntersectionObserver: a card scrolled away or a collapsed section is skipped, and
// painted afresh when it comes back). They draw on canvases and write text into fixed-size
// boxes only when the text changes, so a moving reading costs no layout, and they keep
// what they compare in buffers of their own, so a frame leaves no garbage.

/** What paint functions read: the latest values and when each topic last changed. */
export interface LiveValues {
  readonly values: ReadonlyMap<string, unknown>;
  revisionOf(topic: string): number;
}

/** Paints from the live values; `fresh` when its element has just come on screen. Answers
 * the milliseconds after which it has something to paint though no frame arrives (a printed
 * figure held back by its period), or 0 when it is up to date. */
export type Paint = (now: number, fresh: boolean) => number;

/** A paint function and the topics it paints from: a frame is asked for only when one of
 * them has something to paint now (a figure printed once a second whose number moves on
 * every frame asks for a frame once a second, not thirty times). */
export interface Painter {
  paint: Paint;
  follows: readonly Follow[];
}

/** Tells `shown` whenever an element comes on screen or leaves it; answers the stop. */
export type Watcher = (element: Element, shown: (on: boolean) => void) => () => void;

/** On screen by an IntersectionObserver shared by all elements; where there is none (Node),
 * every element counts as shown. */
export function intersectionWatcher(): Watcher {
  if (typeof IntersectionObserver === 'undefined')
    return (_element, shown) => {
      shown(true);
      return () => {};
    };
  const callbacks = new Map<Element, (on: boolean) => void>();
  const observer = new IntersectionObserver((entries) => {
    for (const entry of entries) callbacks.get(entry.target)?.(entry.isIntersecting);
  });
  return (element, shown) => {
    callbacks.set(element, shown);
    observer.observe(element);
    return () => {
      observer.unobserve(element);
      callbacks.delete(element);
    };
  };
}

export type FrameCallback = () => void;
const nextFrame = (callback: FrameCallback) => void requestAnimationFrame(callback);

interface Entry {
  painter: Painter;
  shown: boolean;
  fresh: boolean;
}

export class Painters {
  private readonly entries = new Set<Entry>();
  private scheduled = false;
  private timer: ReturnType<typeof setTimeout> | null = null;
  private watcher: Watcher | null = null;

  constructor(
    private readonly frame: (callback: FrameCallback) => void = nextFrame,
    private readonly now: () => number = () => performance.now(),
    private readonly watch: () => Watcher = intersectionWatcher,
  ) {}

  /** Paints `element` by `painter` while it is on screen; answers the removal. */
  add(element: Element, painter: Painter): () => void {
    const entry: Entry = { painter, shown: false, fresh: true };
    this.entries.add(entry);
    this.watcher ??= this.watch();
    const stop = this.watcher(element, (on) => {
      entry.shown = on;
      if (!on) return;
      entry.fresh = true;
      this.request();
    });
    return () => {
      stop();
      this.entries.delete(entry);
    };
  }

  /** New readings: paints on the next animation frame if anything on screen has something
   * to paint now, or later when something has later. */
  request(): void {
    if (this.scheduled) return;
    const now = this.now();
    let later = Infinity;
    for (const entry of this.entries) {
      if (!entry.shown) continue;
      for (const follow of entry.painter.follows) {
        const wait = entry.fresh ? 0 : follow.pending(now);
        if (wait === 0) {
          this.scheduled = true;
          this.frame(this.run);
          return;
        }
        if (wait > 0 && wait < later) later = wait;
      }
    }
    this.after(later);
  }

  /** Asks again after `ms` (Infinity: not at all), unless already waiting. */
  private after(ms: number): void {
    if (ms === Infinity || this.timer !== null) return;
    this.timer = setTimeout(() => {
      this.timer = null;
      this.request();
    }, ms);
  }

  private readonly run = (): void => {
    this.scheduled = false;
    const now = this.now();
    let later = Infinity;
    for (const entry of this.entries) {
      if (!entry.shown) continue;
      const fresh = entry.fresh;
      entry.fresh = false;
      const wait = entry.painter.paint(now, fresh);
      if (wait > 0 && wait < later) later = wait;
    }
    this.after(later);
  };
}

/** One topic as a painter follows it: whether it changed since the last paint, and for
 * printed figures (a number that changes thirty times a second cannot be read and costs a
 * layout each time) at most once every `everyMs`, on a clock shared by all: in the first
 * paint pass of each period, so that the figures that change are written in one frame and
 * cost one layout between them. */
export class Follow {
  private seen = -1;
  private lastPass = -Infinity;

  constructor(
    private readonly live: LiveValues,
    readonly topic: string,
    private readonly everyMs = 0,
  ) {}

  /** 0: paint now (counted as painted); above 0: paint after that many ms; below 0: nothing new. */
  due(now: number, fresh: boolean): number {
    const wait = fresh ? 0 : this.pending(now);
    this.lastPass = now;
    if (wait === 0) this.seen = this.live.revisionOf(this.topic);
    return wait;
  }

  /** What `due` would answer now, without counting anything as painted. */
  pending(now: number): number {
    if (this.live.revisionOf(this.topic) === this.seen) return -1;
    if (this.everyMs > 0 && Math.floor(now / this.everyMs) === Math.floor(this.lastPass / this.everyMs))
      return (Math.floor(now / this.everyMs) + 1) * this.everyMs - now;
    return 0;
  }

  /** The topic's numbers now; read them while painting, never keep the array. */
  get values(): readonly number[] | undefined {
    const value = this.live.values.get(this.topic);
    return Array.isArray(value) ? (value as number[]) : undefined;
  }
}

/** A painter of one followed topic; `draw` runs when the topic changed. */
export function following(follow: Follow, draw: (values: readonly number[] | undefined) => void): Painter {
  return {
    follows: [follow],
    paint: (now, fresh) => {
      const due = follow.due(now, fresh);
      if (due === 0) draw(follow.values);
      return Math.max(due, 0);
    },
  };
}

/** A box of fixed size whose text is written only when it changes, into one text node
 * that stays (setting textContent would make a new node each time). */
export class TextBox {
  private readonly node: Text;

  constructor(element: Element) {
    const first = element.firstChild;
    if (first instanceof Text && first === element.lastChild) this.node = first;
    else {
      this.node = document.createTextNode(element.textContent ?? '');
      element.replaceChildren(this.node);
    }
  }

  set(text: string): void {
    if (this.node.data !== text) this.node.data = text;
  }
}

/** Sets an attribute only when its value changes. */
export function setAttribute(element: Element, name: string, value: string): void {
  if (element.getAttribute(name) !== value) element.setAttribute(name, value);
}

/** A canvas's 2D context for drawing in CSS pixels on its device pixels, at the size its
 * width and height attributes give (fixed: it never resizes with what it shows). */
export function canvasContext(canvas: HTMLCanvasElement, width: number, height: number): CanvasRenderingContext2D | null {
  const scale = Math.max(1, Math.round(globalThis.devicePixelRatio ?? 1));
  canvas.width = width * scale;
  canvas.height = height * scale;
  canvas.style.width = `${width}px`;
  canvas.style.height = `${height}px`;
  const context = canvas.getContext('2d');
  context?.scale(scale, scale);
  return context;
}

/** A colour the stylesheet gives a canvas as a custom property, read once when it is set up. */
export function cssColour(element: Element, property: string, otherwise: string): string {
  return getComputedStyle(element).getPropertyValue(property).trim() || otherwise;
}

/** An attachment that prints a topic into its element (a box of fixed size) at most every
 * `everyMs`, as `format` writes it, while the element is on screen. */
export function printed(
  painters: Painters,
  live: LiveValues,
  topic: string,
  everyMs: number,
  format: (values: readonly number[] | undefined) => string,
): (element: Element) => () => void {
  return (element) => {
    const text = new TextBox(element);
    return painters.add(element, following(new Follow(live, topic, everyMs), (values) => text.set(format(values))));
  };
}

/** Sets or clears a class only when that changes what the element has. */
export function setClass(element: Element, name: string, on: boolean): void {
  if (element.classList.contains(name) !== on) element.classList.toggle(name, on);
}
