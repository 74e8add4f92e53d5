// Legible print: the contrast ratio of two colours as accessibility guidelines define it,
// and the choice of a text colour that reads on every shade of what lies behind it.

export type Rgb = readonly [number, number, number];

/** A colour written "#rgb" or "#rrggbb" as 0..255 channels; null when it is not one. */
export function parseHex(colour: string): Rgb | null {
  if (!/^#(?:[0-9a-fA-F]{3}|[0-9a-fA-F]{6})$/.test(colour)) return null;
  const hex = colour.length === 4 ? [...colour.slice(1)].map((c) => c + c).join('') : colour.slice(1);
  return [0, 2, 4].map((i) => parseInt(hex.slice(i, i + 2), 16)) as unknown as Rgb;
}

/** `top` at `alpha` painted over `bottom`. */
export const over = (top: Rgb, alpha: number, bottom: Rgb): Rgb => [0, 1, 2].map((i) => top[i]! * alpha + bottom[i]! * (1 - alpha)) as unknown as Rgb;

function luminance(c: Rgb): number {
  const [r, g, b] = c.map((v) => {
    const s = v / 255;
    return s <= 0.04045 ? s / 12.92 : ((s + 0.055) / 1.055) ** 2.4;
  }) as [number, number, number];
  return 0.2126 * r + 0.7152 * g + 0.0722 * b;
}

/** The contrast ratio, 1 to 21. */
export function contrast(a: Rgb, b: Rgb): number {
  const [x, y] = [luminance(a), luminance(b)];
  return (Math.max(x, y) + 0.05) / (Math.min(x, y) + 0.05);
}

/** Body text needs 4.5:1 against what lies behind it. */
export const legibleRatio = 4.5;

const fallbacks = ['#111111', '#eeeeee', '#000000', '#ffffff'];

/** The first of `wanted` that reads on every one of `behind`, else the softest near-black or
 * near-white that does (or, should none, the one that reads best on the worst of them). */
export function legibleOn(wanted: readonly (string | undefined)[], behind: readonly Rgb[]): string {
  const worst = (colour: string) => Math.min(...behind.map((b) => contrast(parseHex(colour) ?? [0, 0, 0], b)));
  const reads = (c: string | undefined): c is string => c !== undefined && parseHex(c) !== null && worst(c) >= legibleRatio;
  return wanted.find(reads) ?? fallbacks.find(reads) ?? (worst('#000000') >= worst('#ffffff') ? '#000000' : '#ffffff');
}
