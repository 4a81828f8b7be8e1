export * from './commands';
export * from './types';
export * from './formats';
export { errorMessage, inShell } from '../shell/core';
export * from './ocr';
