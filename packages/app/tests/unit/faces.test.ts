import { describe, expect, it } from 'vitest';
import { readdir, readFile } from 'node:fs/promises';
import { dirname, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { arrange, faceLook, parseFace, shades, sheens, type Sheen } from '../../src/lib/faces.ts';
import { contrast, parseHex } from '../../src/lib/contrast.ts';

describe('module faces', () => {
  const pedal = { style: 'pedal', subtitle: 'Overdrive', lettering: 'script', colours: { body: '#e0a526', ink: '#321' }, rows: [['drive', 'tone']], labels: { level: 'Vol' } };

  it('reads a face and places its panel beside the face file', () => {
    expect(parseFace('faces/gear/honey.piece.json', pedal)).toEqual({ ...pedal, style: 'pedal', lettering: 'script' });
    expect(parseFace('faces/gear/stack.piece.json', { style: 'cab', panel: 'panels/speakers 412.svg' })?.panel).toBe('/content/faces/gear/panels/speakers%20412.svg');
    expect(parseFace('@pack/faces/amp.json', { style: 'head', panel: 'amp.svg' })?.panel).toBe('/content/@pack/faces/amp.svg');
    // A face that gives only a colour keeps the plain card with that edge.
    expect(parseFace('faces/overdrive.gear.json', { color: '#ff8800' })).toEqual({ color: '#ff8800', colours: {}, rows: [], labels: {} });
    expect(parseFace('faces/x.gear.json', { style: 'rack', labels: { level: 'Out' } })!.labels['constructor']).toBeUndefined();
  });

  // Anything the page cannot trust leaves the plain card: never a throw, never a fetch outside the face's folder.
  it.each([
    ['not an object', [pedal]],
    ['null', null],
    ['an unknown style', { ...pedal, style: 'lamp' }],
    ['a colour that is not hex', { ...pedal, colours: { body: 'url(x)' } }],
    ['a colour name it does not know', { ...pedal, colours: { glow: '#fff' } }],
    ['a panel that climbs out', { style: 'cab', panel: '../../secret.svg' }],
    ['a panel that is an address', { style: 'cab', panel: 'http://x/a.svg' }],
    ['a panel that is not SVG', { style: 'cab', panel: 'a.html' }],
    ['rows that are not lists of ids', { ...pedal, rows: ['drive'] }],
    ['a label that is not text', { ...pedal, labels: { drive: 5 } }],
    ['a subtitle too long to print', { ...pedal, subtitle: 'x'.repeat(41) }],
    ['nothing to draw', { subtitle: 'Fuzz' }],
  ])('refuses %s', (_, json) => {
    expect(parseFace('faces/x.gear.json', json)).toBeNull();
  });

  // Faces come from packs too: whatever JSON arrives, reading it never throws, and what it
  // keeps is only what the card can use safely.
  it('takes any JSON without a fault', () => {
    let seed = 7;
    const next = () => ((seed = (seed * 1103515245 + 12345) % 2 ** 31) / 2 ** 31);
    const keys = ['style', 'colours', 'panel', 'rows', 'labels', 'subtitle', 'lettering', 'color', 'image', 'body', 'drive', '__proto__'];
    const texts = ['pedal', 'cab', '#fff', '#12345g', 'a.svg', '../a.svg', '', 'x'.repeat(50), 'script'];
    const value = (depth: number): unknown => {
      const pick = Math.floor(next() * 7);
      if (depth > 3 || pick === 0) return texts[Math.floor(next() * texts.length)];
      if (pick === 1) return Math.floor(next() * 10) - 5;
      if (pick === 2) return null;
      if (pick === 3) return next() < 0.5;
      if (pick === 4) return Array.from({ length: Math.floor(next() * 4) }, () => value(depth + 1));
      return Object.fromEntries(Array.from({ length: Math.floor(next() * 5) }, () => [keys[Math.floor(next() * keys.length)]!, value(depth + 1)]));
    };
    for (let i = 0; i < 3000; i++) {
      const face = parseFace('faces/gear/x.piece.json', value(0));
      if (!face) continue;
      expect(Object.values(face.colours).every((c) => /^#[0-9a-f]{3}([0-9a-f]{3})?$/i.test(c))).toBe(true);
      expect(face.panel === undefined || /^\/content\/faces\/gear\/[^.][^:]*\.svg$/i.test(face.panel)).toBe(true);
      expect(face.rows.every((row) => row.every((id) => typeof id === 'string'))).toBe(true);
    }
  });

  it('lays out the named controls first, each once, and never hides one', () => {
    const c = (id: string) => ({ id });
    const controls = ['gain', 'bass', 'middle', 'treble', 'master'].map(c);
    expect(arrange(controls, [['treble', 'gone', 'gain'], ['gain', 'bass']]).map((row) => row.map((x) => x.id))).toEqual([['treble', 'gain'], ['bass'], ['middle', 'master']]);
    expect(arrange(controls, []).map((row) => row.length)).toEqual([5]);
    expect(arrange([], [['gain']])).toEqual([]);
  });

  it("keeps a face's print where it reads and replaces it where it does not", () => {
    const look = (json: unknown) => faceLook(parseFace('faces/x.json', json)!)!;
    expect(look({ style: 'pedal', colours: { body: '#e0a526', ink: '#3b2305' } })['--body-ink']).toBe('#3b2305');
    // Light print on a cream cabinet does not read.
    expect(look({ style: 'cab', colours: { body: '#e8dcc0', accent: '#e8e0c8' } })['--title-ink']).toBe('#111111');
    // An amp's ink is its faceplate's; what sits on the dark body takes the light accent.
    const amp = look({ style: 'head', colours: { body: '#1a1a1a', panel: '#c9b27a', ink: '#1a1a1a', accent: '#e8dcb8' } });
    expect([amp['--panel-ink'], amp['--body-ink']]).toEqual(['#1a1a1a', '#e8dcb8']);
  });

  // Every factory face prints at 4.5:1 or more on every shade of what lies behind its print,
  // and keeps its own colours for it.
  it('prints every factory face legibly in its own colours', async () => {
    const folder = join(dirname(fileURLToPath(import.meta.url)), '../../../../content/faces');
    const files = (await readdir(folder, { recursive: true })).filter((f) => f.endsWith('.json'));
    expect(files.length).toBeGreaterThan(70);
    const faults: string[] = [];
    for (const file of files) {
      const face = parseFace(`faces/${file}`, JSON.parse(await readFile(join(folder, file), 'utf8')))!;
      const look = faceLook(face)!;
      const behind = (colour: string, sheen: Sheen) => shades(colour, sheen);
      const areas: [string, string, ReturnType<typeof behind>, string | undefined][] =
        face.style === 'pedal'
          ? [['body', look['--body-ink']!, behind(look['--body']!, sheens.pedal), face.colours.ink]]
          : face.style === 'rack'
            ? [['panel', look['--panel-ink']!, behind(look['--panel']!, sheens.rack), face.colours.ink], ['title', look['--title-ink']!, behind(look['--panel']!, sheens.rack), undefined]]
            : [
                ['body', look['--body-ink']!, behind(look['--body']!, sheens.tolex), face.colours.accent],
                ...(face.style === 'cab' ? [] : [['panel', look['--panel-ink']!, behind(look['--panel']!, sheens.faceplate), face.colours.ink] as [string, string, ReturnType<typeof behind>, string | undefined]]),
              ];
      for (const [area, ink, shadesBehind, own] of areas) {
        const worst = Math.min(...shadesBehind.map((b) => contrast(parseHex(ink)!, b)));
        if (worst < 4.5) faults.push(`${file} ${area}: ${ink} at ${worst.toFixed(2)}`);
        if (own !== undefined && ink !== own) faults.push(`${file} ${area}: ${own} replaced by ${ink}`);
      }
    }
    expect(faults).toEqual([]);
  });
});
