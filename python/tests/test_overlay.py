"""The overlay picture: grey input, each region's outline in its palette colour."""

import numpy as np
import pytest

import edgeseg


def grey_of(sample):
    """The input preview's ramp index of a sample (0 to 4095 onto 0 to 255), by integer arithmetic."""
    return min(255, sample * 255 // 4095)


def test_outline_pixels_take_the_region_colour_and_the_rest_is_grey():
    image = np.full((8, 9), 1000, dtype=np.uint16)
    image[0, 0], image[7, 8] = 0, 4095
    labels = np.zeros((8, 9), dtype=np.uint32)
    labels[2:5, 2:5] = 1    # 3 x 3 inside the image: all but its centre is outline
    labels[5:8, 6:9] = 17   # in the bottom-right corner: 17 takes palette entry 1 too
    labels[0:2, 0:2] = 2    # at the top-left corner: each pixel touches the edge
    picture = edgeseg.overlay(image, labels)
    assert picture.shape == (8, 9, 3) and picture.dtype == np.uint8

    # The region preview's colour of each pixel's label.
    palette = edgeseg._edgeseg.previews(image, labels, 0.0, 1.0)[1]
    outline = labels != 0
    outline[3, 3] = False             # the one region pixel whose neighbours are all its own
    outline[6, 7] = False             # likewise in the corner region
    for row in range(8):
        for column in range(9):
            if outline[row, column]:
                expected = palette[row, column]
            else:
                expected = [grey_of(int(image[row, column]))] * 3
            assert picture[row, column].tolist() == list(expected), (row, column)
    assert palette[2, 2].tolist() == palette[6, 6].tolist() != [0, 0, 0]  # 1 and 17: one colour


@pytest.mark.parametrize("labels, error", [
    (np.zeros((8, 8), dtype=np.uint32), ValueError),   # another shape than the image's
    (np.zeros((8, 9), dtype=np.int64), TypeError),     # not uint32
    (np.zeros((8, 9, 1), dtype=np.uint32), TypeError),  # not 2-D
], ids=["shape", "dtype", "dimensions"])
def test_labels_that_do_not_fit_the_image_are_refused(labels, error):
    with pytest.raises(error):
        edgeseg.overlay(np.zeros((8, 9), dtype=np.uint16), labels)
