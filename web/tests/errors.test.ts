import { describe, expect, it } from 'vitest';
import { errorWords } from '../src/lib/errors';

describe('errors in words', () => {
  it('keeps the technical part apart', () => {
    const cases: [unknown, string, string][] = [
      [{ code: 'network', message: '连接下载服务器失败：无法连接服务器，请检查地址与端口，或服务器是否在运行（libcurl 7：Failed to connect to 127.0.0.1 port 9: Connection refused）' },
        '连接下载服务器失败：无法连接服务器，请检查地址与端口，或服务器是否在运行',
        'libcurl 7：Failed to connect to 127.0.0.1 port 9: Connection refused\n错误代码：network'],
      [{ code: 'io', message: '文件操作失败：文件或文件夹不存在 (os error 2)' }, '文件操作失败：文件或文件夹不存在', 'os error 2\n错误代码：io'],
      // Chinese-only brackets are part of the sentence.
      ['章节不存在（已删除）', '章节不存在（已删除）', ''],
      ['书名不能为空', '书名不能为空', ''],
      [{ code: 'x', message: '' }, '操作失败', '错误代码：x'],
      [new Error('boom'), 'boom', ''],
    ];
    for (const [input, text, detail] of cases) expect(errorWords(input)).toEqual({ text, detail });
  });
});
