import { describe, expect, it } from 'vitest';
import { applyOperation, OperationError, pointerOf, valueAt, type Operation } from '../src/index.ts';
import { inverseOf } from '../src/testing/index.ts';

const base = () => ({ a: { b: [1, 2, 3], 'x/y': { '~k': 1 } }, c: 'text' });

describe('operations on the local copy', () => {
  const cases: { name: string; op: Operation; expected: unknown }[] = [
    { name: 'set replaces a member', op: { op: 'set', path: '/c', value: 5 }, expected: { ...base(), c: 5 } },
    { name: 'set adds a member', op: { op: 'set', path: '/d', value: true }, expected: { ...base(), d: true } },
    { name: 'set replaces an element', op: { op: 'set', path: '/a/b/1', value: 9 }, expected: { ...base(), a: { ...base().a, b: [1, 9, 3] } } },
    { name: 'insert puts an element in place', op: { op: 'insert', path: '/a/b/0', value: 0 }, expected: { ...base(), a: { ...base().a, b: [0, 1, 2, 3] } } },
    { name: 'insert at - appends', op: { op: 'insert', path: '/a/b/-', value: 4 }, expected: { ...base(), a: { ...base().a, b: [1, 2, 3, 4] } } },
    { name: 'remove takes an element out', op: { op: 'remove', path: '/a/b/0' }, expected: { ...base(), a: { ...base().a, b: [2, 3] } } },
    { name: 'remove takes a member out', op: { op: 'remove', path: '/c' }, expected: { a: base().a } },
    { name: 'move reorders an array', op: { op: 'move', from: '/a/b/0', path: '/a/b/2' }, expected: { ...base(), a: { ...base().a, b: [2, 3, 1] } } },
    { name: 'escaped tokens name their members', op: { op: 'set', path: '/a/x~1y/~0k', value: 2 }, expected: { ...base(), a: { ...base().a, 'x/y': { '~k': 2 } } } },
    { name: 'set of the root replaces everything', op: { op: 'set', path: '', value: { z: 1 } }, expected: { z: 1 } },
  ];
  for (const { name, op, expected } of cases)
    it(name, () => {
      const before = base();
      expect(applyOperation(before, op)).toEqual(expected);
      expect(before).toEqual(base());
    });

  const refused: { op: Operation; message: string }[] = [
    { op: { op: 'set', path: '/a/b/3', value: 0 }, message: "'/a/b/3' is past the end of its array" },
    { op: { op: 'insert', path: '/c', value: 0 }, message: "'/c' already exists" },
    { op: { op: 'remove', path: '/zz' }, message: "'/zz' does not exist" },
    { op: { op: 'set', path: '/q/r', value: 0 }, message: "'/q/r' is inside something that does not exist" },
    { op: { op: 'insert', path: '/a/b/01', value: 0 }, message: "'/a/b/01' does not end in an array index" },
  ];
  for (const { op, message } of refused)
    it(`refuses ${op.op} ${op.path}`, () => {
      expect(() => applyOperation(base(), op)).toThrow(new OperationError(message));
    });

  it('keeps untouched parts as they were', () => {
    const before = { left: { n: 1 }, right: { n: 2 } };
    const after = applyOperation(before, { op: 'set', path: '/left/n', value: 3 });
    expect(after.right).toBe(before.right);
  });

  it('writes and reads pointers with escapes', () => {
    expect(pointerOf(['a/b', '~', 3])).toBe('/a~1b/~0/3');
    expect(valueAt(base(), '/a/x~1y/~0k')).toBe(1);
    expect(valueAt(base(), '/a/b/7')).toBeUndefined();
  });

  it('finds the inverse of every kind', () => {
    const ops: Operation[] = [
      { op: 'set', path: '/c', value: 5 },
      { op: 'set', path: '/new', value: 5 },
      { op: 'insert', path: '/a/b/-', value: 4 },
      { op: 'remove', path: '/a/b/1' },
      { op: 'move', from: '/a/b/0', path: '/a/b/-' },
    ];
    for (const op of ops) {
      const after = applyOperation(base(), op);
      expect(applyOperation(after, inverseOf(base(), op))).toEqual(base());
    }
  });
});
