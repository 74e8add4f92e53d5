import { describe, expect, it } from 'vitest';
import { arrange, inkOn, parseFace } from '../../src/lib/faces.ts';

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

  it('prints dark on light colours and light on dark ones', () => {
    expect([inkOn('#fff'), inkOn('#f0e0c0'), inkOn('#111111'), inkOn('#0d47a1')]).toEqual(['#111', '#111', '#eee', '#eee']);
  });
});
