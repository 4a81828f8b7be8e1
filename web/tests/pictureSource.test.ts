import { describe, expect, it } from 'vitest';
import { pictureSource } from '../src/pages/editor/editorExtensions';

describe('where a chapter\'s picture is shown from', () => {
  const bookPicture = (src: string) => Promise.resolve(`blob:kordo://app/${src}`);

  it('shows the book\'s own pictures and pictures written into the page', async () => {
    expect(await pictureSource('assets/img/a.png', bookPicture)).toBe('blob:kordo://app/assets/img/a.png');
    expect(await pictureSource('data:image/png;base64,iVBORw0KGgo=', bookPicture)).toBe('data:image/png;base64,iVBORw0KGgo=');
  });

  it('fetches nothing from anywhere else: no server learns that the book was opened', async () => {
    const elsewhere = [
      'http://127.0.0.1:9/pixel.png', 'HTTPS://tracker.example/p.gif?book=1', '//tracker.example/p.gif',
      'file:///etc/passwd', 'javascript:alert(1)', 'data:text/html,<script>1</script>', 'blob:http://x/1',
      ' assets/a.png', 'img/a.png', '',
    ];
    for (const src of elsewhere) expect(await pictureSource(src, bookPicture), src).toBeNull();
  });
});
