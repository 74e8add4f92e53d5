// The four document edits applied to a local copy, the way the engine applies them:
// set adds or replaces a member or replaces an element; insert adds a member or puts an
// element into an array ("-" appends); remove takes one out; move removes and inserts.
// No kind creates missing parents. Edits copy only the containers on the edited path, so
// untouched parts keep their identity and views of them need not redraw.

import type { Operation } from './protocol.ts';

/** An edit that does not fit the document: the copy has drifted from the engine's. */
export class OperationError extends Error {}

export function pointerTokens(pointer: string): string[] {
  if (pointer === '') return [];
  if (!pointer.startsWith('/')) throw new OperationError(`'${pointer}' is not a valid path`);
  return pointer
    .slice(1)
    .split('/')
    .map((token) => token.replace(/~1/g, '/').replace(/~0/g, '~'));
}

export function pointerOf(tokens: readonly (string | number)[]): string {
  return tokens.map((t) => '/' + String(t).replace(/~/g, '~0').replace(/\//g, '~1')).join('');
}

type Container = Record<string, unknown> | unknown[];

function isContainer(value: unknown): value is Container {
  return typeof value === 'object' && value !== null;
}

function index(token: string, size: number, endAllowed: boolean, path: string): number {
  if (endAllowed && token === '-') return size;
  if (!/^(0|[1-9][0-9]{0,8})$/.test(token)) throw new OperationError(`'${path}' does not end in an array index`);
  const position = Number(token);
  if (endAllowed ? position > size : position >= size) throw new OperationError(`'${path}' is past the end of its array`);
  return position;
}

function childOf(value: unknown, token: string): unknown {
  if (Array.isArray(value)) {
    if (!/^(0|[1-9][0-9]*)$/.test(token)) return undefined;
    return value[Number(token)];
  }
  if (isContainer(value) && Object.prototype.hasOwnProperty.call(value, token)) return (value as Record<string, unknown>)[token];
  return undefined;
}

/** The value the pointer names, or undefined. */
export function valueAt(document: unknown, pointer: string): unknown {
  let value = document;
  for (const token of pointerTokens(pointer)) {
    value = childOf(value, token);
    if (value === undefined) return undefined;
  }
  return value;
}

/** Copies the containers down to the parent of the last token and lets `edit` change it. */
function editParent(root: unknown, path: string, edit: (parent: Container, last: string) => void): unknown {
  const tokens = pointerTokens(path);
  if (tokens.length === 0) throw new OperationError('the document root has no container');
  const copy = (value: unknown, depth: number): unknown => {
    if (!isContainer(value)) throw new OperationError(`'${path}' is inside a value that holds nothing`);
    const clone: Container = Array.isArray(value) ? value.slice() : { ...value };
    const token = tokens[depth]!;
    if (depth === tokens.length - 1) {
      edit(clone, token);
      return clone;
    }
    const child = childOf(value, token);
    if (child === undefined) throw new OperationError(`'${path}' is inside something that does not exist`);
    (clone as Record<string, unknown>)[Array.isArray(clone) ? Number(token) : token] = copy(child, depth + 1);
    return clone;
  };
  return copy(root, 0);
}

function insertValue(root: unknown, path: string, value: unknown): unknown {
  return editParent(root, path, (parent, last) => {
    if (Array.isArray(parent)) {
      parent.splice(index(last, parent.length, true, path), 0, value);
    } else {
      if (Object.prototype.hasOwnProperty.call(parent, last)) throw new OperationError(`'${path}' already exists`);
      parent[last] = value;
    }
  });
}

function removeValue(root: unknown, path: string): { root: unknown; removed: unknown } {
  let removed: unknown;
  const next = editParent(root, path, (parent, last) => {
    if (Array.isArray(parent)) {
      removed = parent.splice(index(last, parent.length, false, path), 1)[0];
    } else {
      if (!Object.prototype.hasOwnProperty.call(parent, last)) throw new OperationError(`'${path}' does not exist`);
      removed = parent[last];
      delete parent[last];
    }
  });
  return { root: next, removed };
}

function setValue(root: unknown, path: string, value: unknown): unknown {
  if (path === '') return value;
  return editParent(root, path, (parent, last) => {
    if (Array.isArray(parent)) parent[index(last, parent.length, false, path)] = value;
    else parent[last] = value;
  });
}

/** The document after one edit; throws OperationError when the edit does not fit. */
export function applyOperation<T>(document: T, operation: Operation): T {
  switch (operation.op) {
    case 'set':
      return setValue(document, operation.path, operation.value) as T;
    case 'insert':
      return insertValue(document, operation.path, operation.value) as T;
    case 'remove':
      return removeValue(document, operation.path).root as T;
    case 'move': {
      const { root, removed } = removeValue(document, operation.from ?? '');
      return insertValue(root, operation.path, removed) as T;
    }
    default:
      throw new OperationError(`unknown operation '${String((operation as { op: unknown }).op)}'`);
  }
}

export function applyOperations<T>(document: T, operations: readonly Operation[]): T {
  return operations.reduce((doc, operation) => applyOperation(doc, operation), document);
}
