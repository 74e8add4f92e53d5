export * from './protocol.ts';
export * from './operations.ts';
export * from './client.ts';
export * from './mirror.ts';
export * from './telemetry.ts';
export * from './updates.ts';
export * from './app.ts';
export * from './library.ts';
export type { RequestName, RequestTypes, ReplyOf } from './requests.ts';
