// What a canvas of the page shows, read back from its pixels: the live readings are drawn
// on canvases, so the tests look at what a player sees rather than at elements.

import type { Locator } from 'playwright-core';

export type Rgba = [number, number, number, number];

/** A canvas's pixels at its CSS size (one sample per CSS pixel), row by row. */
export interface Pixels {
  width: number;
  height: number;
  at(x: number, y: number): Rgba;
}

export async function canvasPixels(canvas: Locator): Promise<Pixels> {
  const { width, height, data } = await canvas.evaluate((element) => {
    const c = element as HTMLCanvasElement;
    const scale = Math.max(1, Math.round(c.width / c.clientWidth));
    const image = c.getContext('2d')!.getImageData(0, 0, c.width, c.height).data;
    const width = Math.round(c.width / scale);
    const height = Math.round(c.height / scale);
    const data: number[] = [];
    for (let y = 0; y < height; ++y)
      for (let x = 0; x < width; ++x) {
        const i = (y * scale * c.width + x * scale) * 4;
        data.push(image[i]!, image[i + 1]!, image[i + 2]!, image[i + 3]!);
      }
    return { width, height, data };
  });
  return {
    width,
    height,
    at: (x, y) => data.slice((y * width + x) * 4, (y * width + x) * 4 + 4) as Rgba,
  };
}

/** A CSS hex colour (#rgb or #rrggbb) as red, green and blue. */
export function rgb(hex: string): [number, number, number] {
  const h = hex.replace('#', '');
  const full = h.length === 3 ? [...h].map((c) => c + c).join('') : h;
  return [0, 2, 4].map((i) => parseInt(full.slice(i, i + 2), 16)) as [number, number, number];
}

/** Whether a pixel shows `colour` (within a little for smoothed edges) and is mostly opaque. */
export function shows(pixel: Rgba, colour: [number, number, number], within = 128): boolean {
  return pixel[3] >= 128 && Math.abs(pixel[0] - colour[0]) + Math.abs(pixel[1] - colour[1]) + Math.abs(pixel[2] - colour[2]) <= within;
}

/** Per column, the rows a predicate holds for: the topmost and bottommost, or null. */
export function columns(pixels: Pixels, lit: (pixel: Rgba) => boolean): ({ top: number; bottom: number } | null)[] {
  const out: ({ top: number; bottom: number } | null)[] = [];
  for (let x = 0; x < pixels.width; ++x) {
    let top = -1;
    let bottom = -1;
    for (let y = 0; y < pixels.height; ++y)
      if (lit(pixels.at(x, y))) {
        if (top < 0) top = y;
        bottom = y;
      }
    out.push(top < 0 ? null : { top, bottom });
  }
  return out;
}
